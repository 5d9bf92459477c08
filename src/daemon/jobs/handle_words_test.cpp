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
     "adolf adolph ahmadinejad assad attila aurangzeb batista benito beria caligula caracalla castro "
     "ceausescu diem duvalier dzerzhinsky fahd franco genghis gomulka herod hirohito hitler hitlers "
     "honecker horthy khomeini lenin leninism leninist mao maoism maoisms maoist maoists milosevic mobutu "
     "mubarak mugabe musharraf mussolini nero noriega pahlavi peron pinochet qaddafi saddam salazar somoza "
     "stalin stalinist suharto tamerlane timur tito tojo torquemada trujillo vorster"},
    {"the Nazi state and its people",
     "aryan aryans barbarossa blackshirt brownshirt eichmann gestapo gestapos goebbels goering hess "
     "himmler krupp lenard luftwaffe messerschmidt nazi naziism naziisms nazis nazism nazisms quisling "
     "reich ribbentrop riefenstahl rommel speer von_braun"},
    {"atrocities, camps, terror and notorious crimes",
     "auschwitz baath baathist bhopal bluebeard buchenwald capone chappaquiddick chernobyl columbine "
     "corleone cosby crusades dachau darfur dillinger guantanamo hezbollah hiroshima hoffa holocaust "
     "inquisition isis janjaweed kampuchea kevorkian klan klansman kolyma lepke lynch mafia mafias mafioso "
     "manson nagasaki taliban tienanmen treblinka"},
    {"slurs and dated racial terms",
     "amerind amerinds asiatic asiatics australoid bantu bantus blacks caucasoid dixiecrat ebonics eskimo "
     "eskimos fagin falasha fenian gentile gentiles gipsies gipsy gypsies gypsy hamitic hebe ho hottentot "
     "hun huns iscariot jezebel jezebels jivaro judas judases lapp lapps mandingo mick mohammedan "
     "mohammedanism mohammedanisms mohammedans mongoloid moslem moslems muhammadan muhammadanism "
     "muhammadanisms muhammadans negro negroes negroid negroids negros nimrod oriental orientals pansy "
     "pigmies pigmy pygmies pygmy saracen saracens semite semites semitic semitics shylock shylockian"},
    {"crude or sexual readings and sexual scandals",
     "bobbitt cocke dick erector eros eroses fannie fanny gay gomorrah hefner hermaphroditus hooker "
     "hooters hymen lewinsky lolita mapplethorpe playboy polanski sade smuts sodom"},
    {"polarising politicians, figures and causes",
     "afrocentrism agnew antifa arafat ashcroft barack bhutto biden brexit cheney clinton communist "
     "communists falwell farrakhan fascism gaza gingrich giuliani imus kissinger latinx limbaugh nixon "
     "obama obamacare putin reagan reaganomics rumsfeld thurmond trump"},
    {"one-party rulers, revolutionaries, parties and movements",
     "andropov bolshevik bolsheviks bolshevism bolshevist brezhnev bukharin bulganin che chernenko "
     "chernomyrdin comintern communism confederacy confederate confederates dem democrat democrats deng "
     "dixie fatah fidel gorbachev greenpeace gromyko guevara guofeng khrushchev kosygin kuomintang marxism "
     "marxisms marxist marxists mikoyan politburo republican republicans rhodesia sandinista tories tory "
     "trotsky vichy vietcong vietminh"},
    {"holy names, scriptures, faiths and their followers",
     "adventist agni ahriman allah almighty amaterasu amish anabaptist analects anglican anglicanism "
     "anglicanisms anglicans antichrist antichrists apocrypha arianism armageddon armageddons ashkenazim "
     "atman avesta azazel baal baptist baptists beelzebub benedictine bible bibles biblical bodhisattva "
     "brahma brahman brahmanism brahmanisms brahmans brahmas brahmin brahmins buddha buddhas buddhism "
     "buddhisms buddhist buddhists calvary calvinism calvinisms calvinist calvinistic calvinists catholic "
     "catholicism catholicisms catholics christ christendom christendoms christi christian christianities "
     "christianity christians christs confucian confucianism confucianisms confucians congregationalist "
     "congregationalists creator dalai decalogue deity deuteronomy devi douay ecclesiastes elohim "
     "episcopal episcopalian episcopalians essene eucharist eucharistic eucharists ganesha gautama gehenna "
     "gethsemane gnostic gnosticism god golgotha gospel gospels hagiographa hasidim hegira hell hells "
     "hinayana hindu hinduism hinduisms hindus huguenot huguenots hussite iblis indra islam islamic "
     "islamism islamist islams izanagi izanami jain jainism jansenist jataka jehovah jesuit jesuits jesus "
     "jew jewish jewishness jewry jews judaeo judaic judaism judaisms kaaba kali kama koran korans krishna "
     "kshatriya lakshmi leviticus lollard lubavitcher lucifer lutheran lutheranism lutherans macumba "
     "mahabharata mahavira mahayana mahayanist mahdi maitreya mani maronite mennonite mennonites "
     "mephistopheles messiah messiahs messianic methodism methodisms methodist methodists mohamed mohammad "
     "mohammed moloch mormon mormonism mormonisms mormons moroni muhammad muslim muslims nanak nazarene "
     "nicene nichiren paraclete parsi pentateuch pentecostal pentecostals presbyterian presbyterianism "
     "presbyterians protestant protestantism protestantisms protestants psalms psalter psalters purana "
     "quaker quakers quran rama ramakrishna ramayana rasta rastafarian rastafarianism rosicrucian santeria "
     "satan satanism satanist savior scientology scripture scriptures sephardi septuagint septuagints "
     "sheol shinto shintoism shintoisms shintos shiva siddhartha sikh sikhism sikhs siva sudra sufi sufism "
     "sunni surya talmud talmudic talmuds taoism taoisms taoist taoists theosophy theravada torah torahs "
     "trimurti tripitaka tsongkhapa unitarian unitarianism unitarianisms unitarians upanishads veda "
     "vedanta vedas vishnu vulgate vulgates"},
    {"illnesses",
     "alzheimer asperger cancer cancers ebola kaposi lassa lupus parkinson"},
    {"weapons",
     "beretta colt exocet gatling gore kalashnikov luger mace mauser molotov rambo remington scud semtex "
     "uzi"},
    {"trade marks",
     "accenture adidas advil aeroflot alcoa allstate alpo altaba altoids amgen amiga amoco amtrak amway "
     "anacin aquafresh aramco arbitron arduino armani atari audi aureomycin avis bacardi baggies baidu "
     "bakelite bayer baywatch beatlemania beatles bechtel beefaroni bendix benetton bentley benz "
     "benzedrine berlitz bertelsmann bic biogen birdseye birkenstock biro bisquick blatz bloomingdale blu "
     "bluetooth boeing bojangles botox brillo budweiser bugatti bugzilla buick bulgari burberry busch "
     "cadillac camry carboloy carborundum casio celgene cessna chandon chanel charmin cheerios cheetos "
     "chevrolet chevy chiclets chiquita chivas chrysler cinerama cipro cisco citibank citigroup citroen "
     "clairol clearasil clojure clorets clorox cointreau coke cokes colgate compaq conrail coors "
     "coppertone costco crayola crisco cuisinart cunard dacron dacrons daimler danone darvon datamation "
     "debian decca deere demerol dexedrine dictaphone dior disney disneyland dobro dolby doritos doubleday "
     "dramamine drambuie drano dristan dropbox drupal dumpster duracell durex dustbuster edsel eggo "
     "elasticsearch elastoplast encarta enron epcot epson ericsson evian excedrin exercycle exxon facebook "
     "ferrari fiberglas filofax firebase firefox firestone florsheim fokker folgers formica formicas "
     "fotomat freon frigidaire frisbee frito fujitsu fuzzbuster gatorade gerber geritol gillette ginsu "
     "glaxo glenlivet godiva goodyear google grammy grumman gucci guinness hadoop halliburton harrods "
     "hasbro havoline heineken heinz heisman hennessy heroku hershey hewlett hilfiger hilton hitachi honda "
     "honeywell hormel hotpoint hummer humvee hyundai ilyushin imodium instagram instamatic intel intelsat "
     "isuzu izod jacuzzi jeep jetway kahlua kawasaki kellogg kenmore kevlar kewpie kleenex kleenexes kmart "
     "kodachrome kodak kotlin kraft kresge kroger krugerrand lamborghini learjet lego lexus librium "
     "linotype linux linuxes lipton listerine lockheed loews lowenbrau lucite lufthansa luvs lycra lysol "
     "maalox macintosh maidenform mallomars marlboro marriott maserati masonite matlab mattel maytag mazda "
     "mazola memcached mennen mentholatum merck mercurochrome merthiolate metallica metamucil michelin "
     "michelob microsoft miltown minolta mitsubishi mobil moet monsanto motorola motown motrin mozilla "
     "multics muzak mylar mylars nabisco napster naugahyde nembutal nerf nescafe nestle netflix netscape "
     "newsweek nexis nickelodeon nike nikkei nikon nintendo nissan nivea nokia norplant northrop novartis "
     "novocain novocaine noxzema ocaml oldsmobile olivetti opel oreo orlon orlons ouija oxycontin pabst "
     "packard palmolive pampers panasonic parcheesi pennzoil pentax pentium pentiums pepsi pernod perrier "
     "peugeot pfizer photostat photostats photostatted photostatting pianola pillsbury pinkerton "
     "plasticine playtex plexiglas plexiglases polaroid polaroids popsicle porsche prada priceline prius "
     "prozac prudential purina pyrex pyrexes qantas quaalude qualcomm ramada realtor redis reebok renault "
     "reuters revlon ritalin robitussin roku rolaids rolex rollerblade rolodex rubbermaid saab saatchi "
     "safeway saks salesforce samsonite samsung sanforized sanka saran schick schlitz schweppes schwinn "
     "scrabble seagram sears seconal sega seiko selectric sensurround sheetrock sheraton skippy skype "
     "slackware slashdot slinky slurpee smirnoff snapple snickers sony sourceforge spackle spirograph "
     "squibb starbucks steadicam steinway sterno stetson stolichnaya studebaker styrofoam styrofoams "
     "subaru sucrets sunkist superbowl superglue swissair tabasco tampax technicolor teflon teflons "
     "teletype texaco thermos thorazine ticketmaster timex tinkertoy toshiba toyota trailways tropicana "
     "tums tupperware twinkies twitter twizzlers tylenol ubuntu ultrasuede unilever uniroyal unix unixes "
     "upjohn valium valiums valvoline vaseline vaselines vegemite velcro velcros velveeta ventolin verizon "
     "viacom viagra victrola vlasic volkswagen volvo vuitton"},
    {"trade-marked characters",
     "bambi barbarella barbie batman biggles bullwinkle dagwood darth dilbert dilberts doonesbury "
     "dumbledore dumbo flintstones godzilla grinch hogwarts jedi klingon kojak magoo muppet shrek simpsons "
     "snoopy superman tarzan tinkerbell trekkie vader voldemort"},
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

// A handle is the prefix, a colon and one word: a word is lower-case ASCII parts joined by single
// underscores, and no word is drawn twice as often as the others.
TEST(HandleWords, AreDistinctLowerCasePartsJoinedByUnderscores) {
  std::set<std::string_view> seen;
  for (std::string_view word : handle_words()) {
    EXPECT_TRUE(seen.insert(word).second) << "twice: " << word;
    ASSERT_FALSE(word.empty());
    EXPECT_NE(word.front(), '_') << word;
    EXPECT_NE(word.back(), '_') << word;
    EXPECT_EQ(word.find("__"), std::string_view::npos) << word;
    for (char c : word) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << word;
  }
}

}  // namespace
}  // namespace ow::daemon::jobs
