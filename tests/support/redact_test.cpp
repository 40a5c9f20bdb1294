#include "support/redact.hpp"

#include <gtest/gtest.h>

namespace tessora::support {
namespace {

TEST(RedactSecretsTest, KnownSecretsAndCredentialShapesAreReplacedAndOtherTextKept) {
  struct Case {
    const char* text;
    std::vector<std::string_view> known;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"plain words stay", {}, "plain words stay"},
      {"token abc123 rejected", {"abc123"}, "token *** rejected"},
      {"abc123abc123", {"abc123"}, "******"},
      {"short id ab is kept", {"ab"}, "short id ab is kept"},
      {"longer first: secret-full", {"secret", "secret-full"}, "longer first: ***"},
      {"empty known", {""}, "empty known"},
      {"AKIAIOSFODNN7EXAMPLE denied", {}, "*** denied"},
      {"id=ASIAIOSFODNN7EXAMPLE,", {}, "id=***,"},
      {"(STS.NUgYrLnoC37mZZCNnAbez2Mdw)", {}, "(***)"},
      {"LTAI5tQ9xyzAbc12 used", {}, "*** used"},
      {"XAKIAIOSFODNN7EXAMPLE is one word", {}, "XAKIAIOSFODNN7EXAMPLE is one word"},
      {"AKIA short", {}, "AKIA short"},
      {"secret wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY.", {}, "secret ***."},
      {"tok FwoGZXIvYXdzEBYaDHqa0AP1/6rT+n9KSxLAAWq7Zz2Rn1X4y0sYh3mXkmQ0Xb8Nz5Pq2w== end", {}, "tok *** end"},
      // Long but not credential-shaped: a UUID, a hex digest, a lower-case path.
      {"task 0f8fad5b-d9cb-469f-a165-70867728950e", {}, "task 0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"etag 9e107d9d372bb6826bd81d3542a419d6", {}, "etag 9e107d9d372bb6826bd81d3542a419d6"},
      {"/home/user/pictures/holiday-2024/img_0001.jpg", {}, "/home/user/pictures/holiday-2024/img_0001.jpg"},
      {"STS API returned error code 5: quota", {}, "STS API returned error code 5: quota"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_secrets(c.text, c.known), c.want) << c.text;
  }
}

}  // namespace
}  // namespace tessora::support
