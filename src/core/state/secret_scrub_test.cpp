#include "core/state/secret_scrub.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace ow::core {
namespace {

constexpr std::string_view R = "[ostrawind-redacted]";

std::string red(std::string_view before, std::string_view after = "") {
  return std::string(before) + std::string(R) + std::string(after);
}

TEST(ScrubText, TokensWithEmptyInventory) {
  const CredentialInventory none;
  const std::string body40 = "Ab3dEf5hIj7lMn9pQr1tUv3xYz5bCd7fGh9jKl1n";
  struct Row {
    std::string name, in, out;
  };
  const std::vector<Row> rows = {
      {"anthropic key", "key=sk-ant-api03-" + body40 + " ok", red("key=sk-ant-") + " ok"},
      {"openai project key", "OPENAI_API_KEY=sk-proj-" + body40, red("OPENAI_API_KEY=sk-proj-")},
      {"openai legacy key", "\"sk-" + body40 + "\"", red("\"sk-", "\"")},
      {"bearer header", "Authorization: Bearer " + body40 + "\r\n", red("Authorization: Bearer ", "\r\n")},
      {"lower bearer", "authorization: bearer " + body40, red("authorization: bearer ")},
      {"bearer of 15 stays", "Bearer 0123456789abcde", "Bearer 0123456789abcde"},
      {"bearer cut at base64 char", "Bearer abcdefghijklmnopqr+/stu==", red("Bearer ", "+/stu==")},
      {"bearer short before plus", "Bearer abc+defghijklmnopqrstuvwxyz", "Bearer abc+defghijklmnopqrstuvwxyz"},
      {"slack bot", "SLACK=xoxb-1234567890-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx", red("SLACK=xoxb-")},
      {"slack user", "xoxp-1234567890-abcdefghijklmnop", red("xoxp-")},
      {"slack app", "xapp-1-A0123456789-0123456789", red("xapp-")},
      {"github pat", "ghp_" + body40.substr(0, 36), red("ghp_")},
      {"github oauth", "token gho_" + body40.substr(0, 36) + ".", red("token gho_")},
      {"github fine grained", "github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyz", red("github_pat_")},
      {"aws access key id", "aws_access_key_id = AKIAIOSFODNN7EXAMPLE", red("aws_access_key_id = AKIA")},
      {"google api key", "https://maps.example/?key=AIzaSyA-1234567890abcdefghijklmnop&x=1",
       red("https://maps.example/?key=AIza", "&x=1")},
      {"inside a word", "xyzsk-" + body40, red("xyzsk-")},
      {"anthropic short not retried", "sk-ant-0123456789ab", "sk-ant-0123456789ab"},
      {"prefix at end", "token sk-", "token sk-"},
      {"case sensitive bearer", "BEARER " + body40, "BEARER " + body40},
      {"aws lower case", "akiaIOSFODNN7EXAMPLE", "akiaIOSFODNN7EXAMPLE"},
      {"shell output", "$ env\nHOME=/root\nGH_TOKEN=ghp_" + body40 + "\nPATH=/bin\n",
       "$ env\nHOME=/root\nGH_TOKEN=ghp_" + std::string(R) + "\nPATH=/bin\n"},
      {"near miss word", "the task-runner uses risk-assessment", "the task-runner uses risk-assessment"},
      {"near miss short sk", "disk-0123456789", "disk-0123456789"},
      {"non ascii", "h\xc3\xa9llo sk-" + body40 + " \xe2\x9c\x93", red("h\xc3\xa9llo sk-", " \xe2\x9c\x93")},
      {"two tokens", "sk-" + body40 + " and Bearer " + body40, red("sk-", " and Bearer ") + std::string(R)},
  };
  for (const auto& r : rows) EXPECT_EQ(scrub_text(r.in, none), r.out) << r.name;
  const std::string long_plain(100000, 'a');
  EXPECT_EQ(scrub_text(long_plain, none), long_plain);
}

TEST(ScrubText, KnownSecrets) {
  CredentialInventory inv;
  ASSERT_EQ(inv.add_secret("hunter2-password"), AddSecretOutcome::added);
  ASSERT_EQ(inv.add_secret("abcd1234"), AddSecretOutcome::added);
  ASSERT_EQ(inv.add_secret("abcd1234efgh"), AddSecretOutcome::added);   // extends an earlier one
  const std::string pem =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n-----END OPENSSH PRIVATE KEY-----";
  ASSERT_EQ(inv.add_secret(pem), AddSecretOutcome::added);
  ASSERT_EQ(inv.add_secret("p\xc3\xa4ssw\xc3\xb6rt-geheim"), AddSecretOutcome::added);
  struct Row {
    std::string name, in, out;
  };
  const std::vector<Row> rows = {
      {"twice", "a hunter2-password b hunter2-password", red("a ", " b ") + std::string(R)},
      {"longest wins", "x=abcd1234efgh;", red("x=", ";")},
      {"shorter alone", "x=abcd1234;", red("x=", ";")},
      {"private key in output", "cat id:\n" + pem + "\ndone", red("cat id:\n", "\ndone")},
      {"non ascii secret", "pw p\xc3\xa4ssw\xc3\xb6rt-geheim!", red("pw ", "!")},
      {"case differs", "HUNTER2-PASSWORD", "HUNTER2-PASSWORD"},
      {"partial", "hunter2-passwor", "hunter2-passwor"},
      {"secret beats prefix", "abcd1234efghsk-0123456789abcdefgh", red("", "sk-") + std::string(R)},
  };
  for (const auto& r : rows) EXPECT_EQ(scrub_text(r.in, inv), r.out) << r.name;
}

TEST(ScrubJson, StringsAndMemberNamesAtAnyDepth) {
  CredentialInventory inv;
  ASSERT_EQ(inv.add_secret("12345678"), AddSecretOutcome::added);
  ASSERT_EQ(inv.add_secret("topsecretvalue"), AddSecretOutcome::added);
  auto in = boost::json::parse(
      R"({"topsecretvalue":"topsecretvalue","n":12345678,"s":"12345678","nested":[{"h":"Bearer abcdefghijklmnopqrstuvwxyz"},true,null],)"
      R"("stdout":"export OPENAI_API_KEY=sk-proj-abcdefghijklmnopqrstuvwxyz012345\n"})");
  auto out = scrub_json_value(in, inv);
  EXPECT_EQ(boost::json::serialize(out),
            R"({"[ostrawind-redacted]":"[ostrawind-redacted]","n":12345678,"s":"[ostrawind-redacted]",)"
            R"("nested":[{"h":"Bearer [ostrawind-redacted]"},true,null],)"
            R"("stdout":"export OPENAI_API_KEY=sk-proj-[ostrawind-redacted]\n"})");
}

TEST(CredentialInventory, AddOutcomesAndCounts) {
  CredentialInventory inv;
  EXPECT_EQ(inv.add_secret(""), AddSecretOutcome::empty);
  EXPECT_EQ(inv.add_secret(std::string(4097, 'x')), AddSecretOutcome::too_long);
  EXPECT_EQ(inv.rejected_too_long(), 1u);
  EXPECT_EQ(inv.add_secret(std::string(4096, 'x')), AddSecretOutcome::added);
  EXPECT_EQ(inv.longest_secret_len(), 4096u);
  EXPECT_EQ(inv.add_secret(std::string(4096, 'x')), AddSecretOutcome::duplicate);
  for (int i = 1; i < 4096; ++i) ASSERT_EQ(inv.add_secret("secret-" + std::to_string(i)), AddSecretOutcome::added);
  EXPECT_EQ(inv.add_secret("one-more"), AddSecretOutcome::full);
  EXPECT_EQ(inv.rejected_full(), 1u);
  EXPECT_EQ(inv.secrets().size(), 4096u);
  EXPECT_EQ(inv.rejected_other(), 0u);
  EXPECT_EQ(scrub_text("one-more secret-4095", inv), red("one-more "));
}

}  // namespace
}  // namespace ow::core
