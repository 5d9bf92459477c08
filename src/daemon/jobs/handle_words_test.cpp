// Sub-agent handles are labels a user reads in the jobs window and in transcripts, so the word list
// they are drawn from must hold nothing a user would take offence at or read as a trade mark.
#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "daemon/jobs/handle_words.hpp"

namespace ow::daemon::jobs {
namespace {

struct DeniedGroup {
  std::string_view why;
  std::string_view words;  // separated by single spaces
};

// Each group says why its words are kept out. A word is denied both whole and as one part of a
// multi-part name ("_" joins the parts), so "x_hitler" fails as "hitler" does.
constexpr DeniedGroup kDenied[] = {
    {"tyrants and mass murderers",
     "adolf adolph ahmadinejad assad attila batista beria caligula castro ceausescu duvalier dzerzhinsky "
     "franco genghis herod hirohito hitler hitlers honecker horthy khomeini lenin leninism leninist mao "
     "maoism maoisms maoist maoists milosevic mobutu mubarak mugabe musharraf mussolini nero noriega "
     "pinochet qaddafi saddam somoza stalin stalinist suharto tamerlane tito tojo torquemada vorster"},
    {"the Nazi state and its people",
     "aryan aryans blackshirt brownshirt eichmann gestapo gestapos goebbels goering himmler krupp "
     "luftwaffe messerschmidt nazi naziism naziisms nazis nazism nazisms quisling reich ribbentrop "
     "riefenstahl rommel speer"},
    {"atrocities, camps, terror and notorious crimes",
     "auschwitz baath baathist bluebeard buchenwald capone chappaquiddick chernobyl columbine crusades "
     "dachau darfur dillinger guantanamo hezbollah holocaust inquisition isis janjaweed kevorkian klan "
     "klansman kolyma lepke lynch mafia mafias mafioso manson taliban treblinka"},
    {"slurs and dated racial terms",
     "asiatic asiatics australoid caucasoid dixiecrat ebonics eskimo eskimos fagin gipsies gipsy gypsies "
     "gypsy hamitic hottentot hun huns iscariot jezebel jezebels judas judases lapp lapps mandingo "
     "mohammedan mohammedanism mohammedanisms mohammedans mongoloid moslem moslems muhammadan "
     "muhammadanism muhammadanisms muhammadans negro negroes negroid negroids negros oriental orientals "
     "pigmies pigmy pygmies pygmy semite semites shylock shylockian"},
    {"crude or sexual readings and sexual scandals",
     "bobbitt dick fanny gay gomorrah hefner hooker hooters hymen lewinsky lolita playboy polanski sade "
     "sodom"},
    {"living polarising figures and causes",
     "antifa arafat biden brexit communist communists farrakhan fascism gingrich limbaugh obama obamacare "
     "putin trump"},
    {"holy names, scriptures, faiths and their followers",
     "adventist allah almighty anabaptist anglican anglicanism anglicanisms anglicans antichrist "
     "antichrists armageddon armageddons azazel baptist baptists beelzebub bible bibles bodhisattva brahma "
     "brahmas buddha buddhas buddhism buddhisms buddhist buddhists calvinism calvinisms calvinist "
     "calvinists catholic catholicism catholicisms catholics christ christendom christendoms christian "
     "christianities christianity christians christs congregationalist congregationalists creator deity "
     "elohim episcopalian episcopalians eucharist eucharistic eucharists ganesha gehenna god gospel "
     "gospels hasidim hell hells hindu hinduism hinduisms hindus iblis islam islamic islamism islamist "
     "islams jain jainism jehovah jesuit jesuits jesus jew jewish jewishness jewry jews judaeo judaic "
     "judaism judaisms kaaba kali koran korans krishna lakshmi lubavitcher lucifer lutheran lutheranism "
     "lutherans maitreya mennonite mennonites mephistopheles messiah messiahs messianic methodism "
     "methodisms methodist methodists mohamed mohammad mohammed moloch mormon mormonism mormonisms mormons "
     "muhammad muslim muslims paraclete pentecostal pentecostals presbyterian presbyterianism "
     "presbyterians protestant protestantism protestantisms protestants quaker quakers quran rastafarian "
     "rastafarianism satan satanism satanist savior scientology scripture scriptures shinto shintoism "
     "shintoisms shintos shiva sikh sikhism sikhs siva sudra sufi sufism sunni talmud talmuds taoism "
     "taoisms taoist taoists torah torahs unitarian unitarianism unitarianisms unitarians vishnu"},
    {"illnesses",
     "alzheimer asperger ebola kaposi lassa parkinson"},
    {"weapons",
     "beretta colt exocet gatling kalashnikov luger mauser molotov rambo remington scud semtex uzi"},
    {"trade marks",
     "accenture adidas advil aeroflot alcoa allstate alpo altaba altoids amgen amiga amoco amtrak amway "
     "anacin aquafresh aramco arbitron arduino armani atari audi aureomycin bacardi baggies baidu baywatch "
     "beatles bechtel beefaroni bendix benetton benz benzedrine berlitz bertelsmann bic biogen birdseye "
     "birkenstock bisquick blatz bloomingdale bluetooth boeing bojangles botox brillo budweiser bugatti "
     "bugzilla buick bulgari burberry cadillac camry carboloy carborundum casio celgene cessna chandon "
     "chanel charmin cheerios cheetos chevrolet chevy chiclets chiquita chivas chrysler cinerama cipro "
     "cisco citibank citigroup citroen clairol clearasil clojure clorets clorox coke cokes colgate compaq "
     "conrail coors coppertone costco crayola crisco cuisinart cunard dacron dacrons daimler danone darvon "
     "datamation debian decca deere demerol dexedrine dictaphone dior disney disneyland dobro doritos "
     "doubleday dramamine drambuie drano dristan dropbox drupal dumpster duracell durex dustbuster eggo "
     "elasticsearch elastoplast encarta enron epcot epson ericsson evian excedrin exercycle exxon facebook "
     "ferrari fiberglas filofax firebase firefox firestone florsheim fokker folgers formicas fotomat freon "
     "frigidaire frisbee frito fujitsu fuzzbuster gatorade gerber geritol gillette ginsu glaxo glenlivet "
     "goodyear google grammy grumman gucci guinness hadoop halliburton harrods hasbro havoline heineken "
     "heinz heisman heroku hershey hewlett hilfiger hitachi honda honeywell hormel hotpoint hummer humvee "
     "hyundai imodium instagram instamatic intel intelsat isuzu izod jacuzzi jeep jetway kahlua kawasaki "
     "kellogg kenmore kevlar kewpie kleenex kleenexes kmart kodachrome kodak kresge kroger krugerrand "
     "lamborghini learjet lego lexus librium linotype linux linuxes lipton listerine lockheed loews "
     "lowenbrau lucite lufthansa luvs lycra lysol maalox macintosh maidenform mallomars marlboro marriott "
     "maserati masonite matlab mattel maytag mazda mazola memcached mennen mentholatum merck mercurochrome "
     "merthiolate metallica metamucil michelin michelob microsoft minolta mitsubishi mobil moet monsanto "
     "motorola motown motrin mozilla multics muzak mylar mylars nabisco napster naugahyde nembutal nerf "
     "nescafe nestle netflix netscape newsweek nexis nickelodeon nike nikkei nikon nintendo nissan nivea "
     "nokia norplant northrop novartis novocain novocaine noxzema ocaml oldsmobile olivetti opel oreo "
     "orlon orlons ouija oxycontin pabst packard palmolive pampers panasonic parcheesi pennzoil pentax "
     "pentium pentiums pepsi pernod perrier peugeot pfizer photostat photostats photostatted photostatting "
     "pianola pillsbury pinkerton plasticine playtex plexiglas plexiglases polaroid polaroids popsicle "
     "porsche prada priceline prius prozac prudential purina pyrex pyrexes qantas quaalude qualcomm ramada "
     "realtor redis reebok renault reuters revlon ritalin robitussin roku rolaids rolex rollerblade "
     "rolodex rubbermaid saab saatchi safeway saks salesforce samsonite samsung sanforized sanka saran "
     "schick schlitz schweppes schwinn seagram sears seconal sega seiko selectric sensurround sheetrock "
     "sheraton skippy skype slackware slashdot slinky slurpee smirnoff snapple snickers sony sourceforge "
     "spackle spirograph squibb starbucks steadicam steinway sterno stetson stolichnaya studebaker "
     "styrofoam styrofoams subaru sucrets sunkist superbowl superglue swissair tabasco tampax technicolor "
     "teflon teflons teletype texaco thermos thorazine ticketmaster timex tinkertoy toshiba toyota "
     "trailways tropicana tums tupperware twinkies twitter twizzlers tylenol ubuntu ultrasuede unilever "
     "uniroyal unix unixes upjohn valium valiums valvoline vaseline vaselines vegemite velcro velcros "
     "velveeta ventolin verizon viacom viagra victrola vlasic volkswagen volvo vuitton"},
    {"trade-marked characters",
     "bambi barbarella barbie batman biggles bullwinkle dagwood darth dilbert dilberts doonesbury "
     "dumbledore dumbo flintstones godzilla grinch hogwarts jedi klingon kojak magoo muppet shrek simpsons "
     "snoopy superman tinkerbell trekkie vader voldemort"},
};

std::set<std::string_view> split_words(std::string_view text, char separator) {
  std::set<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find(separator);
    out.insert(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

TEST(HandleWords, HoldNoDeniedWordWholeOrAsAPart) {
  const auto words = handle_words();
  ASSERT_EQ(words.size(), kHandleWordCount);
  for (const auto& group : kDenied) {
    const auto denied = split_words(group.words, ' ');
    for (std::string_view word : words) {
      for (std::string_view part : split_words(word, '_')) {
        EXPECT_FALSE(denied.contains(part)) << group.why << ": " << part << " in " << word;
      }
      EXPECT_FALSE(denied.contains(word)) << group.why << ": " << word;
    }
  }
}

}  // namespace
}  // namespace ow::daemon::jobs
