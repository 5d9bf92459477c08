// Normalisation rows on hand-made pixel buffers, the resize against python3-pil, the PNG reader
// on real and crafted files, and the system source driving stand-in clipboard programs.
#include "cli/tui/clipboard_image/clipboard_image.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <png.h>
#include <turbojpeg.h>

#include "base/test_peers.hpp"

namespace ow::cli::tui::clipboard_image {
namespace {

namespace fs = std::filesystem;

RawClipboardImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                        std::uint8_t a = 255) {
  RawClipboardImage img{std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4), w, h};
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) {
    img.bytes[i * 4] = r;
    img.bytes[i * 4 + 1] = g;
    img.bytes[i * 4 + 2] = b;
    img.bytes[i * 4 + 3] = a;
  }
  return img;
}

// A pattern with detail in both directions, so a wrong filter shows.
RawClipboardImage pattern(std::uint32_t w, std::uint32_t h) {
  RawClipboardImage img = solid(w, h, 0, 0, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.bytes[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / (w - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (h - 1));
      p[2] = ((x / 3 + y / 5) % 2) ? 230 : 20;
    }
  }
  return img;
}

std::pair<int, int> jpeg_size(const std::vector<std::uint8_t>& jpeg) {
  tjhandle h = tjInitDecompress();
  int w = 0, hh = 0, sub = 0, cs = 0;
  const int rc = tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &hh, &sub, &cs);
  tjDestroy(h);
  EXPECT_EQ(rc, 0);
  return {w, hh};
}

std::vector<std::uint8_t> decode_jpeg_rgb(const std::vector<std::uint8_t>& jpeg, int w, int h) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 3);
  tjhandle d = tjInitDecompress();
  EXPECT_EQ(tjDecompress2(d, jpeg.data(), jpeg.size(), out.data(), w, 0, h, TJPF_RGB, 0), 0);
  tjDestroy(d);
  return out;
}

// A stand-in encoder that returns `size` bytes whatever the image, recording each call.
struct SizedEncoder {
  std::vector<std::size_t> sizes;  // one per call; the last repeats
  std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, int>> calls;
  JpegEncoder fn() {
    return [this](const RgbImage& img, int q) -> std::expected<std::vector<std::uint8_t>, std::string> {
      const std::size_t n = sizes[std::min(calls.size(), sizes.size() - 1)];
      calls.push_back({{img.width, img.height}, q});
      return std::vector<std::uint8_t>(n, 0);
    };
  }
};

TEST(NormalizeImage, Rows) {
  struct Row {
    const char* name;
    RawClipboardImage image;
    bool prompt;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;  // the encoded size, or
    std::string error;                                            // the error text
  };
  RawClipboardImage short_buffer = solid(10, 10, 1, 2, 3);
  short_buffer.bytes.pop_back();
  const Row rows[] = {
      {"100x100 kept (prompt)", solid(100, 100, 9, 9, 9), true, std::pair{100u, 100u}, ""},
      {"100x100 kept (feedback)", solid(100, 100, 9, 9, 9), false, std::pair{100u, 100u}, ""},
      {"wide image to 2048", solid(4096, 1024, 40, 80, 120), true, std::pair{2048u, 512u}, ""},
      {"wide screenshot to 1600", solid(4096, 1024, 40, 80, 120), false, std::pair{1600u, 400u}, ""},
      {"1x5000 keeps width 1", solid(1, 5000, 1, 2, 3), true, std::pair{1u, 2048u}, ""},
      {"10x10 with 399 bytes", short_buffer, true, std::nullopt, "clipboard image has 399 bytes; expected 400"},
      {"width 0", RawClipboardImage{{}, 0, 10}, true, std::nullopt, "clipboard image has invalid dimensions (0x10)"},
      {"height 0 (feedback)", RawClipboardImage{{}, 7, 0}, false, std::nullopt,
       "clipboard image has invalid dimensions (7x0)"},
      // Past 2^62 - 1 pixels; refused before the byte count is looked at.
      {"too many pixels", RawClipboardImage{{}, 0xFFFFFFFFu, 0xFFFFFFFFu}, true, std::nullopt,
       "clipboard image has invalid dimensions (4294967295x4294967295)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = row.prompt ? normalize_prompt_image(row.image) : normalize_feedback_screenshot(row.image);
    if (row.size) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->media_type, "image/jpeg");
      EXPECT_EQ(std::pair(got->width, got->height), *row.size);
      const auto [w, h] = jpeg_size(got->data);
      EXPECT_EQ(std::pair(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)), *row.size);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), row.error);
    }
  }
}

TEST(NormalizeImage, PromptByteLimitAndEncoderFailure) {
  const RawClipboardImage img = solid(4, 4, 1, 1, 1);
  SizedEncoder exact{{5'000'000}, {}};
  auto ok = normalize_prompt_image(img, exact.fn());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->data.size(), 5'000'000u);
  EXPECT_EQ(exact.calls.at(0).second, 85);

  SizedEncoder over{{5'000'001}, {}};
  auto refused = normalize_prompt_image(img, over.fn());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "normalized image is 5000001 bytes; the limit is 5000000 bytes");

  const JpegEncoder failing = [](const RgbImage&, int) -> std::expected<std::vector<std::uint8_t>, std::string> {
    return std::unexpected(std::string("out of cheese"));
  };
  auto failed = normalize_prompt_image(img, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "could not encode clipboard image: out of cheese");
}

TEST(NormalizeImage, FeedbackShrinksInRounds) {
  struct Row {
    const char* name;
    std::uint32_t w, h;
    std::vector<std::size_t> sizes;
    // (longer side, quality) of each encode
    std::vector<std::pair<std::uint32_t, int>> encodes;
    std::string error;  // empty: accepted
  };
  const Row rows[] = {
      {"first encode fits", 3000, 1000, {1'000'000}, {{1600, 80}}, ""},
      {"fits at 60", 3000, 1000, {2'000'000, 900'000}, {{1600, 80}, {1600, 60}}, ""},
      {"one round", 3000, 1000, {2'000'000, 2'000'000, 10}, {{1600, 80}, {1600, 60}, {1200, 60}}, ""},
      {"still too large after the third round",
       3000,
       1000,
       {2'000'000},
       {{1600, 80}, {1600, 60}, {1200, 60}, {900, 60}, {800, 60}},
       "normalized image is 2000000 bytes; the limit is 1000000 bytes"},
      // 1000 -> 800, then 800 would not shrink: stop after one round.
      {"stops at 800", 1000, 500, {2'000'000}, {{1000, 80}, {1000, 60}, {800, 60}},
       "normalized image is 2000000 bytes; the limit is 1000000 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SizedEncoder enc{row.sizes, {}};
    auto got = normalize_feedback_screenshot(solid(row.w, row.h, 5, 5, 5), enc.fn());
    std::vector<std::pair<std::uint32_t, int>> encodes;
    for (const auto& [dims, q] : enc.calls) encodes.push_back({std::max(dims.first, dims.second), q});
    EXPECT_EQ(encodes, row.encodes);
    if (row.error.empty()) {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), row.error);
    }
  }
}

TEST(NormalizeImage, TransparentBecomesWhiteOpaqueKeepsColour) {
  RawClipboardImage img = solid(64, 64, 200, 30, 60);
  for (std::uint32_t y = 0; y < 16; ++y)
    for (std::uint32_t x = 0; x < 16; ++x) img.bytes[(y * 64 + x) * 4 + 3] = 0;
  auto got = normalize_prompt_image(img);
  ASSERT_TRUE(got);
  const auto rgb = decode_jpeg_rgb(got->data, 64, 64);
  const auto at = [&](int x, int y, int c) { return static_cast<int>(rgb[(y * 64 + x) * 3 + c]); };
  const int opaque[3] = {200, 30, 60};
  for (int c = 0; c < 3; ++c) {
    EXPECT_GE(at(4, 4, c), 245) << c;
    EXPECT_NEAR(at(48, 48, c), opaque[c], 8) << c;
  }
  // The flattening's arithmetic itself: half-transparent red over white, truncating.
  const RgbImage flat = flatten_over_white(solid(1, 1, 255, 0, 0, 128));
  EXPECT_EQ(flat.bytes, (std::vector<std::uint8_t>{255, 127, 127}));
}

TEST(DownscaledSize, RoundsHalfAwayAndNeverZero) {
  struct Row {
    std::uint32_t w, h, m, ew, eh;
  };
  const Row rows[] = {
      {100, 100, 2048, 100, 100}, {2048, 10, 2048, 2048, 10}, {4096, 1024, 2048, 2048, 512},
      {1, 5000, 2048, 1, 2048},   {3, 4, 2, 2, 2},            // 3 * 0.5 = 1.5 rounds up
      {5000, 2, 2048, 2048, 1},   {4000, 1, 1600, 1600, 1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(downscaled_size(r.w, r.h, r.m), std::pair(r.ew, r.eh)) << r.w << "x" << r.h << " to " << r.m;
  }
}

fs::path scratch_dir(const char* name) {
  fs::path dir = fs::temp_directory_path() / (std::string("ow-clipimg-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Debian's python3, where python3-pil is installed (a python3 earlier on PATH may lack it).
bool have_pil() { return std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0; }

TEST(ResizeBilinear, MatchesPillow) {
  OW_SKIP_WITHOUT_PEER(have_pil(), "python3-pil");
  const fs::path dir = scratch_dir("pil");
  struct Row {
    std::uint32_t w, h, ow, oh;
  };
  const Row rows[] = {{300, 200, 150, 100}, {97, 61, 40, 33}, {400, 30, 123, 9}, {50, 50, 49, 17}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " to " + std::to_string(r.ow) + "x" +
                 std::to_string(r.oh));
    const RawClipboardImage img = pattern(r.w, r.h);
    {
      std::ofstream f(dir / "in.raw", std::ios::binary);
      f.write(reinterpret_cast<const char*>(img.bytes.data()), static_cast<std::streamsize>(img.bytes.size()));
    }
    const std::string cmd = "/usr/bin/python3 -c \"import sys; from PIL import Image; "
                            "im = Image.frombytes('RGBA', (" + std::to_string(r.w) + "," + std::to_string(r.h) +
                            "), open(sys.argv[1], 'rb').read()); "
                            "out = im.resize((" + std::to_string(r.ow) + "," + std::to_string(r.oh) +
                            "), Image.BILINEAR); open(sys.argv[2], 'wb').write(out.tobytes())\" " +
                            (dir / "in.raw").string() + " " + (dir / "out.raw").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(dir / "out.raw", std::ios::binary);
    const std::vector<std::uint8_t> want((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const RawClipboardImage got = resize_bilinear(img, r.ow, r.oh);
    ASSERT_EQ(got.bytes.size(), want.size());
    int worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(int(got.bytes[i]) - int(want[i])));
    EXPECT_LE(worst, 2);
  }
  fs::remove_all(dir);
}

std::vector<std::uint8_t> png_of(const RawClipboardImage& img) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = img.width;
  image.height = img.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, img.bytes.data(), 0, nullptr));
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, img.bytes.data(), 0, nullptr));
  out.resize(size);
  return out;
}

std::uint32_t crc32_of(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void put_chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(data.size() >> s));
  std::vector<std::uint8_t> chunk(type, type + 4);
  chunk.insert(chunk.end(), data.begin(), data.end());
  const std::uint32_t crc = crc32_of(chunk.data(), chunk.size());
  out.insert(out.end(), chunk.begin(), chunk.end());
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(crc >> s));
}

// A PNG whose header claims the given size, with an empty IDAT: what a crafted file needs to
// ask for any amount of pixels.
std::vector<std::uint8_t> png_header_only(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> ihdr;
  for (std::uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  put_chunk(out, "IHDR", ihdr);
  put_chunk(out, "IDAT", {});
  put_chunk(out, "IEND", {});
  return out;
}

TEST(DecodePng, PixelsAndRefusals) {
  RawClipboardImage img = pattern(7, 5);
  img.bytes[3] = 0;
  auto got = decode_png(png_of(img));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->width, 7u);
  EXPECT_EQ(got->height, 5u);
  EXPECT_EQ(got->bytes, img.bytes);

  // 20000 x 20000 asks for 1.6 GB of pixels: refused from the header alone.
  auto huge = decode_png(png_header_only(20000, 20000));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "clipboard image has invalid dimensions (20000x20000)");

  const std::vector<std::uint8_t> text{'h', 'e', 'l', 'l', 'o'};
  auto bad = decode_png(text);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("clipboard image is not a readable PNG: ", 0), 0u) << bad.error();
}

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/bash\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

TEST(SystemSource, ProgramsAndTheirFailures) {
  const fs::path dir = scratch_dir("src");
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  const fs::path png = dir / "img.png";
  {
    const auto bytes = png_of(solid(3, 2, 10, 20, 30));
    std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
  }
  const std::string args_log = (dir / "args").string();
  write_script(bin / "xclip", "echo \"xclip $*\" > " + args_log + "\ncat " + png.string() + "\n");
  write_script(bin / "wl-paste", "echo \"wl-paste $*\" > " + args_log + "\ncat " + png.string() + "\n");

  const auto read_args = [&] {
    std::ifstream f(args_log);
    std::string line;
    std::getline(f, line);
    return line;
  };
  {
    SystemClipboardImageSource x({{"PATH", bin.string()}, {"DISPLAY", ":99"}});
    auto got = x.read_image();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->width, 3u);
    EXPECT_EQ(read_args(), "xclip -selection clipboard -t image/png -o");
  }
  {
    SystemClipboardImageSource w({{"PATH", bin.string()}, {"DISPLAY", ":99"}, {"WAYLAND_DISPLAY", "wayland-0"}});
    ASSERT_TRUE(w.read_image());
    EXPECT_EQ(read_args(), "wl-paste --no-newline --type image/png");
  }
  struct Row {
    const char* name;
    std::string script;  // the xclip stand-in's body; empty: no program on PATH
    std::map<std::string, std::string> env;
    std::string error;
  };
  const Row rows[] = {
      {"no display", "", {{"PATH", bin.string()}},
       "no clipboard program found for images (install wl-clipboard or xclip)"},
      {"nothing on PATH", "", {{"PATH", (dir / "empty").string()}, {"DISPLAY", ":99"}},
       "no clipboard program found for images (install wl-clipboard or xclip)"},
      {"stderr is the text, trimmed", "echo '  Error: target image/png not available  ' >&2\nexit 1\n",
       {{"PATH", bin.string()}, {"DISPLAY", ":99"}}, "Error: target image/png not available"},
      {"silent failure", "exit 3\n", {{"PATH", bin.string()}, {"DISPLAY", ":99"}}, "xclip exited with status 3"},
      {"empty output", "exit 0\n", {{"PATH", bin.string()}, {"DISPLAY", ":99"}}, "the clipboard holds no image"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.script.empty()) write_script(bin / "xclip", row.script);
    SystemClipboardImageSource s(row.env);
    auto got = s.read_image();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), row.error);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ow::cli::tui::clipboard_image
