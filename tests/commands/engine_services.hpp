// Command-host services with a registered engine state, for tests of the engine commands.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "aria2/engine_fixture.hpp"
#include "aria2/engine_state.hpp"
#include "command_fixture.hpp"

namespace tessora::commands::test {

// `host`'s services plus an engine state whose client points at a free port where no engine listens; the
// session file lies in the host's folder.
inline std::expected<Services, std::string> services_with_engine(CommandHost& host) {
  auto client = aria2::Aria2Client::create(host.dir.path() / "aria2-0.session", aria2::test::free_port(),
                                           aria2::test::test_timings());
  if (!client) return std::unexpected(client.error());
  Services s = host.services();
  s.engine = std::make_shared<aria2::EngineState>(std::move(*client), host.workers.get_executor());
  return s;
}

}  // namespace tessora::commands::test
