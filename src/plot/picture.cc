#include "plot/picture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace permut::plot {

std::string run_gnuplot(const std::string& gnuplot, const std::string& script, const std::string& output_path) {
  // The picture is written to a temporary file beside the output, opened here
  // and handed to gnuplot as its standard output: no file name ever enters the
  // script or a command line.
  std::string temp = output_path + ".XXXXXX";
  const int out_fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out_fd < 0) return "cannot create a file beside " + output_path + ": " + std::strerror(errno);
  // mkstemp makes the file private; give the picture the usual permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(out_fd, 0666 & ~mask);

  FILE* err_file = std::tmpfile();
  if (err_file != nullptr) ::fcntl(::fileno(err_file), F_SETFD, FD_CLOEXEC);
  int in_pipe[2];
  if (err_file == nullptr || ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    const std::string why = std::strerror(errno);
    if (err_file) std::fclose(err_file);
    ::close(out_fd);
    ::unlink(temp.c_str());
    return "cannot start gnuplot: " + why;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, ::fileno(err_file), 2);
  // -d: no private or system-wide start-up files, so the picture does not
  // depend on the user's settings.
  std::string arg0 = gnuplot, arg1 = "-d";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  const int spawn_error = ::posix_spawnp(&pid, gnuplot.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_fd);

  std::string failure;
  if (spawn_error != 0) {
    failure = "cannot run " + gnuplot + ": " + std::strerror(spawn_error) + " (install the package gnuplot-nox)";
    ::close(in_pipe[1]);
  } else {
    // gnuplot may stop reading early after an error; a broken pipe then shows
    // as its exit status, not as a signal to us.
    const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < script.size()) {
      const ssize_t n = ::write(in_pipe[1], script.data() + done, script.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(in_pipe[1]);
    std::signal(SIGPIPE, old_pipe);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string messages;
    std::rewind(err_file);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, err_file)) > 0;) messages.append(buf, n);
    struct stat st{};
    const bool wrote = ::stat(temp.c_str(), &st) == 0 && st.st_size > 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || done < script.size() || !wrote) {
      failure = "gnuplot could not draw the picture";
      if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        failure += " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
      else if (WIFSIGNALED(status))
        failure += " (ended by signal " + std::to_string(WTERMSIG(status)) + ")";
      if (!messages.empty()) failure += ":\n" + messages;
    }
  }
  std::fclose(err_file);

  if (failure.empty() && ::rename(temp.c_str(), output_path.c_str()) != 0)
    failure = "cannot write " + output_path + ": " + std::strerror(errno);
  if (!failure.empty()) ::unlink(temp.c_str());
  return failure;
}

}  // namespace permut::plot

