#include "upload/task/error.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

namespace tessora::upload {
namespace {

using Kind = CommandError::Kind;

const struct {
  Kind kind;
  const char* name;
  const char* prefix;
} kVariants[] = {
    {Kind::Io, "Io", "IO error: "},
    {Kind::InvalidInput, "InvalidInput", "Invalid input: "},
    {Kind::Upload, "Upload", "Upload error: "},
    {Kind::Network, "Network", "Network error: "},
    {Kind::Auth, "Auth", "Authentication error: "},
    {Kind::TaskNotFound, "TaskNotFound", "Task not found: "},
    {Kind::Config, "Config", "Configuration error: "},
    {Kind::File, "File", "File error: "},
    {Kind::Serialization, "Serialization", "Serialization error: "},
    {Kind::Database, "Database", "Database error: "},
    {Kind::StsToken, "StsToken", "STS token error: "},
    {Kind::StsTokenExpired, "StsTokenExpired", "STS token expired: "},
    {Kind::Unknown, "Unknown", "Unknown error: "},
};

TEST(CommandErrorTest, EveryVariantDisplaysPrefixAndWritesNameFirst) {
  static_assert(std::size(kVariants) == CommandError::kKindCount);
  for (const auto& v : kVariants) {
    const CommandError e(v.kind, "m \"q\"");
    EXPECT_EQ(e.display(), std::string(v.prefix) + "m \"q\"");
    EXPECT_EQ(fmt::format("{}", e), e.display());
    EXPECT_EQ(e.to_json(), std::string(R"({"type":")") + v.name + R"(","message":"m \"q\""})");
    EXPECT_EQ(CommandError(v.kind, "").display(), v.prefix);  // prefix alone, trailing blank kept
  }
  EXPECT_EQ(CommandError::invalid_input("x").to_json(), R"({"type":"InvalidInput","message":"x"})");
}

TEST(CommandErrorTest, DebugTextQuotesTheMessage) {
  EXPECT_EQ(CommandError::io("no \"such\"\tfile\\").debug(), R"(Io("no \"such\"\tfile\\"))");
  EXPECT_EQ(CommandError::sts_token_expired("").debug(), R"(StsTokenExpired(""))");
}

TEST(CommandErrorTest, ForeignErrorsKeepOnlyTheirText) {
  std::error_code ec;
  (void)std::filesystem::file_size("/nonexistent/tessora/file", ec);
  ASSERT_TRUE(ec);
  const auto io = CommandError::from_io_error(ec);
  EXPECT_EQ(io.kind(), Kind::Io);
  EXPECT_EQ(io.display(), "IO error: " + ec.message());

  EXPECT_EQ(CommandError::from_http_error("Timeout was reached"),
            CommandError::network("Timeout was reached"));
  const json::Error je{"trailing characters", {1, 3}};
  EXPECT_EQ(CommandError::from_json_error(je), CommandError::serialization(je.text()));
}

TEST(CommandErrorReadTest, EveryVariantReadsBackEqual) {
  for (const auto& v : kVariants) {
    const CommandError e(v.kind, "line\n\"text\" \u00e9");
    const auto back = CommandError::parse(e.to_json());
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, e);
  }
}

TEST(CommandErrorReadTest, MembersInAnyOrderUnknownTypesAndExtraMembers) {
  const auto unknown = CommandError::parse(R"({"message":"m","type":"io","extra":[1,{}]})");
  ASSERT_TRUE(unknown.has_value()) << unknown.error().text();
  EXPECT_EQ(unknown->kind(), Kind::Unknown);
  EXPECT_EQ(unknown->display(), "Unknown error: Unknown error type: io - m");

  const auto reordered = CommandError::parse(R"( {"message":"x","other":{"a":[null]},"type":"Auth"} )");
  ASSERT_TRUE(reordered.has_value()) << reordered.error().text();
  EXPECT_EQ(*reordered, CommandError::auth("x"));
}

TEST(CommandErrorReadTest, RejectsWithReaderText) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"{}", "missing field `type` at line 1 column 2"},
      {R"({"type":"Io"})", "missing field `message` at line 1 column 13"},
      {R"("only a message")",
       R"(invalid type: string "only a message", expected a CommandError struct at line 1 column 16)"},
      {R"(["Io","m"])", "invalid type: sequence, expected a CommandError struct at line 1 column 0"},
      {"7", "invalid type: integer `7`, expected a CommandError struct at line 1 column 1"},
      {R"({"type":"Io","type":"Io","message":"m"})", "duplicate field `type` at line 1 column 19"},
      {R"({"type":1,"message":"m"})", "invalid type: integer `1`, expected a string at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandError::parse(c.text).error().text(), c.error) << c.text;
}

}  // namespace
}  // namespace tessora::upload
