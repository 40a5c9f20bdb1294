// The factory picks the store by region and wires the STS chain of the matching kind.
#include <gtest/gtest.h>

#include "upload/oss/provider_factory.hpp"

namespace tessora::upload {
namespace {

// Checks that the region string alone selects the store, and that the STS provider handed to the
// S3 builder is of the S3 kind. The builder is shared state outside the factory, so the test
// replaces it and puts the default back.
AuthContext auth() {
  return AuthContext{"u1", "t1", "http://127.0.0.1:9"};
}

TEST(ProviderFactoryTest, MainlandBuildsTheOssProviderAndEveryOtherRegionTheS3Branch) {
  auto oss = create_storage_provider_for_region("mainland", auth());
  ASSERT_TRUE(oss.has_value());
  EXPECT_EQ((*oss)->name(), "aliyun_oss");
  EXPECT_EQ((*oss)->clone_box()->name(), "aliyun_oss");

  // A null builder selects the built-in S3 branch.
  set_s3_provider_builder(nullptr);
  auto s3_default = create_storage_provider_for_region("oversea", auth());
  ASSERT_TRUE(s3_default.has_value());
  EXPECT_EQ((*s3_default)->name(), "aws_s3");
  EXPECT_EQ((*s3_default)->clone_box()->name(), "aws_s3");

  std::vector<OssProvider> kinds;
  set_s3_provider_builder(
      [&](std::unique_ptr<StsProvider> sts) -> std::expected<std::unique_ptr<StorageProvider>, CommandError> {
        kinds.push_back(sts->provider_type());
        return std::unexpected(CommandError::unknown("stub"));
      });
  // The region is compared exactly: a capital letter, a trailing space or an empty string all lead
  // to S3.
  for (std::string_view region : {"oversea", "Mainland", "mainland ", ""}) {
    auto s3 = create_storage_provider_for_region(region, auth());
    ASSERT_FALSE(s3.has_value()) << region;
    EXPECT_EQ(s3.error(), CommandError::unknown("stub"));
  }
  EXPECT_EQ(kinds, std::vector<OssProvider>(4, OssProvider::AwsS3));
  // The installed lambda refers to the local kinds, so it is removed before kinds goes away.
  set_s3_provider_builder(nullptr);
}

}  // namespace
}  // namespace tessora::upload
