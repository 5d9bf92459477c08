#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"
#include "updater/arch.hpp"
#include "updater/download.hpp"
#include "updater/extract.hpp"
#include "updater/feed_fixture.hpp"
#include "updater/sanity.hpp"

namespace ow::updater {
namespace {

using Kind = UpdaterError::Kind;
namespace fs = std::filesystem;

// The first 20 bytes of an ELF header: class, data (1 little, 2 big) and the machine at 18.
std::string elf(std::uint16_t machine, bool big_endian = false) {
  std::string h = std::string("\x7F" "ELF\x02", 5) + char(big_endian ? 2 : 1) + std::string(12, '\0');
  if (big_endian) {
    h += char(machine >> 8);
    h += char(machine & 0xFF);
  } else {
    h += char(machine & 0xFF);
    h += char(machine >> 8);
  }
  return h + std::string(44, '\0');
}
std::string mach(std::uint32_t cpu) {
  std::string h = "\xCF\xFA\xED\xFE";
  for (int i = 0; i < 4; ++i) h += char((cpu >> (8 * i)) & 0xFF);
  return h + std::string(24, '\0');
}

TEST(BinaryArch, Headers) {
  struct Row {
    std::string image;
    std::string target;
    std::string error;   // empty: accepted
  };
  const std::vector<Row> rows = {
      {elf(62), "linux-amd64", ""},
      {elf(183), "linux-arm64", ""},
      {elf(183, true), "linux-arm64", ""},
      {elf(40), "linux-amd64", "binary architecture mismatch: expected elf-X86_64, found elf-Other(40)"},
      {elf(62), "linux-arm64", "binary architecture mismatch: expected elf-Aarch64, found elf-X86_64"},
      {mach(0x01000007), "macos-amd64", ""},
      {mach(0x0100000C), "macos-arm64", ""},
      {mach(0x01000007), "linux-amd64", "binary architecture mismatch: expected elf-X86_64, found mach-X86_64"},
      {mach(0x0100000C), "linux-amd64", "binary architecture mismatch: expected elf-X86_64, found mach-Arm64"},
      {"\xCA\xFE\xBA\xBE" + std::string(60, '\0'), "macos-amd64",
       "binary architecture mismatch: expected mach-X86_64, found mach-fat"},
      {"abc", "linux-amd64", "unsupported or unrecognized binary format"},
      {"\x7F" "ELF" + std::string(10, '\0'), "linux-amd64", "unsupported or unrecognized binary format"},
      {std::string(100, 't'), "linux-amd64", "binary architecture mismatch: expected elf-X86_64, found unknown"},
      {elf(62), "windows-amd64", "unknown target ID: windows-amd64"},
      {"ab", "windows-amd64", "unsupported or unrecognized binary format"},
  };
  for (const auto& row : rows) {
    auto got = check_binary_arch(row.image, row.target);
    if (row.error.empty()) {
      EXPECT_TRUE(got.has_value()) << row.target << ": " << got.error().display();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << row.error;
    EXPECT_EQ(got.error().display(), row.error);
  }
}

// Archives made by python3's zipfile, the way a release is packed.
class Archives : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(std::system("python3 -c 'import zipfile' >/dev/null 2>&1") == 0, "python3");
  }
  // `entries`: python expressions, each a call on the open ZipFile `z`.
  std::string zip(const std::string& entries) {
    const fs::path script = dir_ / "make.py";
    const fs::path out = dir_ / "out.zip";
    testing::write_all_to(script, "import zipfile, sys\nELF = " + py_bytes(elf(62)) +
                                      "\nwith zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n" +
                                      entries + "\n");
    EXPECT_EQ(std::system(("python3 '" + script.string() + "' '" + out.string() + "'").c_str()), 0) << entries;
    return testing::read_all(out);
  }
  static std::string py_bytes(const std::string& s) {
    std::string out = "b'";
    for (const unsigned char c : s) out += fmt::format("\\x{:02x}", c);
    return out + "'";
  }
  base::TempDir dir_;
};

TEST_F(Archives, EntryRules) {
  const std::string symlink =
      "    i = zipfile.ZipInfo('link'); i.create_system = 3; i.external_attr = 0o120777 << 16; z.writestr(i, 'x')";
  struct Row {
    std::string entries;
    std::string error;   // empty: the executable comes out
  };
  const std::vector<Row> rows = {
      {"    z.writestr('ostrawind', ELF)", ""},
      {"    z.writestr('bin/ostrawind', ELF)", ""},
      {"    z.writestr('../x', ELF)", "ZIP entry path traversal detected: ../x"},
      {"    z.writestr('a/../x', ELF)", "ZIP entry path traversal detected: a/../x"},
      {"    z.writestr('a\\\\..\\\\x', ELF)", "ZIP entry path traversal detected: a\\..\\x"},
      {"    z.writestr('/x', ELF)", "ZIP entry has absolute path: /x"},
      {"    z.writestr('\\\\x', ELF)", "ZIP entry has absolute path: \\x"},
      {"    z.writestr('C:x', ELF)", "ZIP entry has absolute path: C:x"},
      {"    z.writestr('bin/', ''); z.writestr('bin/ostrawind', ELF)", "ZIP entry is not a regular file: bin/"},
      {symlink, "ZIP entry is not a regular file: link"},
      {"    z.writestr('a', ELF); z.writestr('b', ELF)", "ZIP archive must contain exactly one file entry, found 2"},
      {"    pass", "ZIP archive must contain exactly one file entry, found 0"},
      {"    z.writestr('ostrawind', b'#!/bin/sh\\n' * 20)",
       "binary architecture mismatch: expected elf-X86_64, found unknown"},
  };
  for (const auto& row : rows) {
    auto got = extract_binary(zip(row.entries), "linux-amd64");
    if (row.error.empty()) {
      ASSERT_TRUE(got.has_value()) << row.entries << ": " << got.error().display();
      EXPECT_EQ(*got, elf(62));
      continue;
    }
    ASSERT_FALSE(got.has_value()) << row.entries;
    EXPECT_EQ(got.error().display(), row.error);
  }
  std::string damaged = zip("    z.writestr('ostrawind', ELF * 1000)");
  EXPECT_EQ(extract_binary("not a zip", "linux-amd64").error().kind, Kind::ReplacementFailed);
  // A flipped byte in the compressed data: the CRC (or the inflater) catches it.
  damaged[60] = static_cast<char>(damaged[60] ^ 0x55);
  EXPECT_FALSE(extract_binary(damaged, "linux-amd64").has_value());
}

TEST_F(Archives, DecompressedSizeLimit) {
  const std::string exact = zip("    z.writestr('ostrawind', ELF + bytes(268435456 - len(ELF)))");
  auto got = extract_binary(exact, "linux-amd64");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->size(), 268435456u);
  const std::string over = zip("    z.writestr('ostrawind', ELF + bytes(268435457 - len(ELF)))");
  EXPECT_EQ(extract_binary(over, "linux-amd64").error().display(), "decompressed size 268435457 exceeds limit 268435456");
}

TEST(Download, SizeAndDigestRows) {
  const std::string body = "archive bytes";
  TrustProfile profile{"https://h.test", {}};
  UpdateCandidate candidate;
  candidate.url = "https://h.test/1.2.0/linux-amd64/ostrawind.zip";
  candidate.size = body.size();
  const auto sum = base::sha256(body);
  candidate.sha256 = base::hex_encode(std::span<const std::uint8_t>(sum.data(), sum.size()));
  struct Row {
    std::string name;
    std::optional<std::uint64_t> length;
    std::string sent;
    std::string sha256;
    std::string error;   // empty: the body comes back
  };
  std::string upper = candidate.sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Row> rows = {
      {"exact", body.size(), body, candidate.sha256, ""},
      {"digest in capitals", body.size(), body, upper, ""},
      {"no Content-Length", std::nullopt, body, candidate.sha256, "Content-Length header is missing"},
      {"short body", body.size(), body.substr(0, 5), candidate.sha256, "downloaded size 5 does not match Content-Length 13"},
      {"long body", body.size(), body + "more", candidate.sha256, "downloaded size 17 does not match Content-Length 13"},
      {"announced above the ceiling", 536870912 + 14, body, candidate.sha256,
       "download size 536870926 bytes exceeds ceiling 536870925 bytes"},
      {"other digest", body.size(), body, std::string(64, 'a'),
       "SHA-256 mismatch: expected " + std::string(64, 'a') + ", computed " + candidate.sha256},
  };
  for (const auto& row : rows) {
    UpdateCandidate c = candidate;
    c.sha256 = row.sha256;
    const ArchiveFetchFn fetch = [&](const std::string& url) -> std::expected<ArchiveDownload, FetchError> {
      return ArchiveDownload{row.length, url, memory_reader(row.sent)};
    };
    auto got = download_archive(profile, c, fetch);
    if (row.error.empty()) {
      ASSERT_TRUE(got.has_value()) << row.name << ": " << got.error().display();
      EXPECT_EQ(*got, body);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << row.name;
    EXPECT_EQ(got.error().display(), row.error) << row.name;
  }
}

class Sanity : public ::testing::Test {
 protected:
  fs::path file(const std::string& content, mode_t mode) {
    const fs::path p = dir_ / ("f" + std::to_string(++n_));
    testing::write_all_to(p, content);
    ::chmod(p.c_str(), mode);
    return p;
  }
  base::TempDir dir_;
  int n_ = 0;
};

TEST_F(Sanity, ModeVersionArchitecture) {
  const std::string good = elf(62) + "ostrawind 0.10.3\n";
  struct Row {
    std::string content;
    mode_t mode;
    std::string version;
    std::string error;   // empty: passes; "UnsafeFileMode:" + octal for the mode message
  };
  const std::vector<Row> rows = {
      {good, 0755, "0.10.3", ""},
      {good, 01755, "0.10.3", ""},
      {good, 0755, "", ""},
      {good, 0775, "0.10.3", "100775"},
      {good, 04755, "0.10.3", "104755"},
      {good, 0644, "0.10.3", "100644"},
      {good, 0755, "0.10.4", "version string not found in binary; expected 0.10.4"},
      {std::string(100, 't') + "0.10.3", 0755, "0.10.3",
       "binary architecture mismatch: expected elf-X86_64, found unknown"},
  };
  for (const auto& row : rows) {
    const fs::path p = file(row.content, row.mode);
    auto got = sanity_check(p, row.version, "linux-amd64", std::nullopt);
    if (row.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().display();
    } else if (std::isdigit(static_cast<unsigned char>(row.error[0]))) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), "file mode is unsafe for " + p.string() + ": " + row.error +
                                           " (expected 0o755 with no setuid/setgid); a restrictive umask may remove "
                                           "required permissions when files are created; retry with (umask 022; "
                                           "ostrawind update)");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), row.error);
    }
  }
  const fs::path target = file(good, 0755);
  fs::create_symlink(target, dir_ / "link");
  auto linked = sanity_check(dir_ / "link", "0.10.3", "linux-amd64", std::nullopt);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().kind, Kind::ReplacementIo);
  EXPECT_EQ(sanity_check(target, "0.10.3", "macos-x", std::nullopt).error().display(), "unknown target ID: macos-x");
}

// A fake `codesign` first on PATH, printing `lines` to standard error and exiting with `status`.
TEST_F(Sanity, SignatureTest) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const fs::path target = file(elf(62) + "0.10.3", 0755);
  struct Row {
    std::string lines;
    int status;
    std::string error;   // empty: passes
  };
  const std::string dev = "Authority=Developer ID Application: Example (ABCDE12345)";
  const std::vector<Row> rows = {
      {"TeamIdentifier=ABCDE12345\n" + dev, 0, ""},
      {"TeamIdentifier=ABCDE12345\n" + dev, 1, "macOS signature check failed: codesign verification failed — binary is not validly signed"},
      {"TeamIdentifier=OTHER00000\nTeamIdentifier=ABCDE12345\r\n" + dev, 0, ""},
      {"TeamIdentifier=ABCDE12345\nTeamIdentifier=OTHER00000\n" + dev, 0,
       "macOS signature check failed: team ID mismatch: expected ABCDE12345, found OTHER00000"},
      {"TeamIdentifier=ABCDE12345\nAuthority=\n" + dev, 0, ""},
      {"TeamIdentifier=ABCDE12345\n", 0, "macOS signature check failed: not a Developer ID signature: "},
      {"TeamIdentifier=ABCDE12345\nAuthority=Apple Development: x\n" + dev, 0,
       "macOS signature check failed: not a Developer ID signature: Apple Development: x"},
      {dev, 0, "macOS signature check failed: TeamIdentifier not found in codesign output"},
      {"TeamIdentifier=abcde12345\n" + dev, 0,
       "macOS signature check failed: team ID mismatch: expected ABCDE12345, found abcde12345"},
  };
  const char* old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + (old_path ? old_path : "")).c_str(), 1);
  for (const auto& row : rows) {
    testing::write_all_to(dir_ / "lines", row.lines);
    testing::write_all_to(bin / "codesign", "#!/bin/sh\n[ \"$1 $2 $3\" = '-dv --verbose=4 " + target.string() +
                                                "' ] || exit 9\ncat '" + (dir_ / "lines").string() + "' >&2\nexit " +
                                                std::to_string(row.status) + "\n");
    ::chmod((bin / "codesign").c_str(), 0755);
    auto got = sanity_check(target, "0.10.3", "linux-amd64", std::string("ABCDE12345"));
    if (row.error.empty()) {
      EXPECT_TRUE(got.has_value()) << row.lines << ": " << got.error().display();
    } else {
      ASSERT_FALSE(got.has_value()) << row.lines;
      EXPECT_EQ(got.error().display(), row.error);
    }
  }
  ::setenv("PATH", "/nonexistent", 1);
  auto missing = sanity_check(target, "0.10.3", "linux-amd64", std::string("ABCDE12345"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().display().starts_with("macOS signature check failed: No such file or directory"))
      << missing.error().display();
  // Without a team identifier codesign is never looked for.
  EXPECT_TRUE(sanity_check(target, "0.10.3", "linux-amd64", std::nullopt).has_value());
  ::setenv("PATH", old_path ? old_path : "", 1);
}

}  // namespace
}  // namespace ow::updater
