#include "compaction_core/bpe_table.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/log/log.hpp"
#include "compaction_core/token_estimator.hpp"

namespace ow::compaction_core {
namespace {

const BpeTableExpectation kCl100k = linked_table("cl100k_base").expected;

// A copy of the linked cl100k_base table, 8-byte aligned, that a row may damage.
class TableCopy {
 public:
  TableCopy() : size_(linked_table("cl100k_base").data.size()) {
    words_.resize(size_ / 8 + 2);
    std::memcpy(bytes(), linked_table("cl100k_base").data.data(), size_);
  }
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(words_.data()); }
  std::span<const std::byte> span(std::size_t offset = 0) const {
    return {reinterpret_cast<const std::byte*>(words_.data()) + offset, size_};
  }
  std::size_t size() const { return size_; }
  void resize(std::size_t size) { size_ = size; }

 private:
  std::size_t size_;
  std::vector<std::uint64_t> words_;
};

TEST(BpeTable, TheLinkedTableOpensWithEveryByteAToken) {
  TableCopy copy;
  auto table = BpeTable::open(copy.span(), kCl100k);
  ASSERT_TRUE(table.has_value()) << table.error();
  EXPECT_EQ(table->rank_count(), 100256u);
  EXPECT_EQ(table->special_tokens(),
            (std::vector<std::string_view>{"<|endoftext|>", "<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>",
                                           "<|endofprompt|>"}));
  // The merge ends on parts that are all tokens: a piece of any bytes can always be counted.
  for (int b = 0; b < 256; ++b) EXPECT_NE(table->rank(std::string(1, static_cast<char>(b))), BpeTable::kNoRank) << b;
  EXPECT_EQ(table->rank("!"), 0u);
  EXPECT_NE(table->rank(" hello"), BpeTable::kNoRank);
  EXPECT_EQ(table->rank(" hellohellohello"), BpeTable::kNoRank);
  EXPECT_EQ(table->rank(""), BpeTable::kNoRank);
}

TEST(BpeTable, ADamagedOrForeignTableIsRefusedWithTheReason) {
  struct Row {
    const char* name;
    void (*damage)(TableCopy&);
    std::size_t offset;
    BpeTableExpectation expected;
    std::string error;
  };
  const std::size_t size = TableCopy().size();
  const Row rows[] = {
      {"shorter than its header", [](TableCopy& t) { t.resize(40); }, 0, kCl100k, "the table has 40 bytes, less than its header"},
      {"cut short", [](TableCopy& t) { t.resize(t.size() - 8); }, 0, kCl100k,
       "the table has " + std::to_string(size - 8) + " bytes, its header describes " + std::to_string(size)},
      {"not aligned", [](TableCopy&) {}, 1, kCl100k, "the table is not 8-byte aligned"},
      {"another magic", [](TableCopy& t) { t.bytes()[0] = 'X'; }, 0, kCl100k, "the table does not start with its magic"},
      {"another encoding", [](TableCopy&) {}, 0, {"o200k_base", 199998, 2}, "the table is \"cl100k_base\", not \"o200k_base\""},
      {"other counts", [](TableCopy&) {}, 0, {"cl100k_base", 100000, 5},
       "the table holds 100256 ranks and 5 special tokens, expected 100000 and 5"},
      {"one token byte changed", [](TableCopy& t) { t.bytes()[t.size() - 200] ^= 1; }, 0, kCl100k,
       "the table's digest does not match its contents"},
  };
  for (const Row& row : rows) {
    TableCopy copy;
    row.damage(copy);
    if (row.offset != 0) std::memmove(copy.bytes() + row.offset, copy.bytes(), copy.size());
    auto table = BpeTable::open(copy.span(row.offset), row.expected);
    ASSERT_FALSE(table.has_value()) << row.name;
    EXPECT_EQ(table.error(), row.error) << row.name;
  }
}

TEST(BpeTable, ARefusedTableLeavesNoEncoderAndOneWarning) {
  TableCopy copy;
  copy.bytes()[100] ^= 0xFF;
  base::log::Capture logs;
  EXPECT_EQ(encoder_from_table(copy.span(), kCl100k, SplitPattern::cl100k), nullptr);
  const auto lines = logs.lines_with_message("tokenizer could not be initialised; using the character estimate");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"err\":\"the table's digest does not match its contents\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"level\":\"WARN\""), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace ow::compaction_core
