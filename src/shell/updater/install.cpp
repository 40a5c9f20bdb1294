/*
 * Replaces a program file with a signed package and starts the result. The package is copied to a
 * hidden file beside the program, flushed, verified, given its permissions and closed; only then
 * does a rename put it under the program's name, so a failure up to that point leaves the old
 * program in place.
 */
#include "shell/updater/install.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "support/unique_fd.hpp"

namespace tessora::shell::updater {
namespace {

namespace fs = std::filesystem;

std::string reason(int err) {
  return std::generic_category().message(err);
}

// Copies everything of `from` to `to`; false with errno set on failure.
bool copy_all(int from, int to) {
  char buffer[1 << 16];
  while (true) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take fewer bytes than asked: if 40000 of 65536 go out, the next round sends the
    // remaining 25536 from offset 40000.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += put;
    }
  }
}

}  // namespace

std::expected<fs::path, std::string> running_program_path() {
  std::error_code ec;
  fs::path link = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the running program: " + ec.message());
  std::string text = link.string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return fs::path(text);
}

std::expected<void, std::string> can_replace_program(const fs::path& program) {
  const fs::path dir = program.parent_path();
  const auto refused = [&](int err) {
    return std::unexpected("cannot write the program folder " + dir.string() + ": " + reason(err) +
                           " (an installation for all users is updated by its package manager)");
  };
  // Creating the copy and renaming it change the folder's entries, so the folder's permissions
  // count here, not the program file's own.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return refused(errno);
  return {};
}

std::expected<void, std::string> install_program(const fs::path& package, const fs::path& program,
                                                 const PublicKey& key, const Signature& signature) {
  const fs::path dir = program.parent_path();
  if (auto ok = can_replace_program(program); !ok) return ok;
  support::UniqueFd in(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok())
    return std::unexpected("cannot install the update: cannot open " + package.string() + ": " +
                           reason(errno));

  // Staying in the program's folder keeps the final rename within one file system, where it swaps
  // the file atomically. For "app" the template is ".app.update-XXXXXX"; mkostemp overwrites the
  // X's in place, so staging then holds the real name.
  std::string staging = (dir / ("." + program.filename().string() + ".update-XXXXXX")).string();
  support::UniqueFd out(::mkostemp(staging.data(), O_CLOEXEC));
  if (!out.ok()) {
    return std::unexpected("cannot write the program folder " + dir.string() + ": " + reason(errno));
  }
  // Callers build the text, errno included, before this body runs, so unlink can't disturb the
  // reported reason.
  const auto fail = [&](std::string text) {
    ::unlink(staging.c_str());
    return std::unexpected(std::move(text));
  };
  // Flushed before the rename, so that a crash can't leave the program's name on a file whose data
  // never reached the disk.
  if (!copy_all(in.get(), out.get()) || ::fsync(out.get()) != 0) {
    return fail("cannot install the update: " + reason(errno));
  }
  // The copy is what will run: check it, not the download it came from.
  if (auto verified = verify_file(staging, key, signature); !verified) {
    return fail("update package refused: " + verified.error());
  }
  mode_t mode = 0755;
  struct stat old {};
  // An old mode of 0640 becomes 0740; 0755 stays when there is no old file to ask. The mask below
  // drops set-user-ID, set-group-ID and sticky bits.
  if (::stat(program.c_str(), &old) == 0) mode = (old.st_mode & 07777) | S_IRUSR | S_IXUSR;
  if (::fchmod(out.get(), mode & 0777) != 0) return fail("cannot install the update: " + reason(errno));
  // Linux refuses to execute a file that is open for writing, so the copy is closed before it
  // takes the program's name.
  if (const int e = out.reset(); e != 0) return fail("cannot install the update: " + reason(e));
  if (::rename(staging.c_str(), program.c_str()) != 0)
    return fail("cannot install the update: " + reason(errno));
  // The new program is already in place here, so a failed folder sync isn't reported as a failed
  // install.
  if (support::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d.ok())
    (void)::fsync(d.get());
  return {};
}

std::string exec_program(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> texts;
  texts.reserve(args.size() + 1);
  texts.push_back(program.string());
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into texts, so they are gathered only once it is complete; adding strings
  // later could move them.
  for (std::string& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return "cannot start " + program.string() + ": " + reason(errno);
}

}  // namespace tessora::shell::updater
