// The task lists of a store that cannot be read answer its Database error, never an empty list.
#include <gtest/gtest.h>

#include "common/file_damage.hpp"
#include "common/upload_harness.hpp"

namespace tessora::upload {
namespace {

TEST(DamagedStoreListsTest, ListsOfADamagedStoreAnswerItsDatabaseError) {
  test::TempFolder folder;
  const auto db_file = folder.path() / "tasks.db";
  {
    auto pool = test::open_task_db(db_file);
    StateManager store(pool);
    for (int i = 0; i < 30; ++i) {
      UploadTask t = UploadTask::make("/nowhere/f" + std::to_string(i), "sync/f", 200 * kMiB, 8 * kMiB);
      ASSERT_TRUE(store.save_task_state(t, {}));
    }
  }
  test::write_noise_in_the_middle(db_file);
  test::ManagerHarness h({}, true, &db_file);
  auto all = h.manager->get_all_tasks();
  ASSERT_FALSE(all) << all->size() << " tasks";
  EXPECT_EQ(all.error().kind(), CommandError::Kind::Database);
  auto pending = h.manager->get_tasks_by_status(TaskStatus::Pending);
  ASSERT_FALSE(pending) << pending->size() << " tasks";
  EXPECT_EQ(pending.error().kind(), CommandError::Kind::Database);
}

}  // namespace
}  // namespace tessora::upload
