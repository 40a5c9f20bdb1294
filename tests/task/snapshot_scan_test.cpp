// The snapshot scan copies a stored task's text only when reading the snapshot and writing its task again
// would give the same bytes.

#include "upload/task/snapshot_scan.hpp"

#include <gtest/gtest.h>

#include "common/snapshot_forms.hpp"
#include "upload/task/types.hpp"

namespace tessora::upload {
namespace {

std::string rich_text() {
  return test::rich_snapshot().to_json().value_or("");
}
std::string plain_text() {
  return test::plain_snapshot().to_json().value_or("");
}

// The scan's promise for one text: what it copies is what the reader and the writer together give.
void expect_copy_is_what_reading_writes(const std::string& text) {
  // Declining a text is allowed here, so this helper cannot notice a scan that copies too little;
  // the tests assert separately which texts must be copied.
  const auto copied = canonical_task_json(text);
  if (!copied) return;
  // The copy has to be a view into the given text, not a buffer of its own, so both its ends must
  // lie within the text's bytes.
  ASSERT_GE(copied->data(), text.data());
  ASSERT_LE(copied->data() + copied->size(), text.data() + text.size());
  auto parsed = TaskSnapshot::parse(text);
  ASSERT_TRUE(parsed) << "copied from a text that does not read: " << parsed.error().text() << "\n" << text;
  auto written = parsed->task.to_json();
  ASSERT_TRUE(written);
  EXPECT_EQ(*copied, *written) << text;
}

TEST(SnapshotScanTest, CopiesTheTaskOfEveryWrittenFormAndOfNoOtherForm) {
  for (const test::SnapshotForm& form : test::snapshot_forms()) {
    SCOPED_TRACE(form.name);
    // A form that reads but is not Written must parse and still be refused by the scan, which is
    // why the two expectations test different kinds.
    EXPECT_EQ(canonical_task_json(form.text).has_value(), form.kind == test::SnapshotForm::Kind::Written);
    EXPECT_EQ(TaskSnapshot::parse(form.text).has_value(), form.kind != test::SnapshotForm::Kind::Unread);
    expect_copy_is_what_reading_writes(form.text);
  }
}

TEST(SnapshotScanTest, AnyOneByteChangeOfAWrittenSnapshotIsCopiedOnlyWhenItReadsBackTheSame) {
  static const std::string kBytes[] = {" ",  "0",  "1", "9", "a", "f", "A",    "F",    "e",    "u",
                                       "n",  "t",  "Z", "z", "T", "-", "+",    ".",    ",",    ":",
                                       "\"", "\\", "{", "}", "[", "]", "\x7f", "\xC3", "\x80", "\x01"};
  for (const std::string& base : {rich_text(), plain_text()}) {
    ASSERT_TRUE(canonical_task_json(base));
    for (std::size_t k = 0; k < base.size(); ++k) {
      std::string removed = base;
      removed.erase(k, 1);
      expect_copy_is_what_reading_writes(removed);
      std::string doubled = base;
      doubled.insert(k, 1, base[k]);
      expect_copy_is_what_reading_writes(doubled);
      for (const std::string& b : kBytes) {
        std::string changed = base;
        // The new byte can equal the old one; the text is then unchanged and the promise must
        // simply hold again.
        changed.replace(k, 1, b);
        expect_copy_is_what_reading_writes(changed);
      }
      // A failed ASSERT in the helper returns only from the helper. Without this stop, one broken
      // rule would be reported again for each later position.
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace tessora::upload
