// Tracebacks on Linux and other POSIX systems, through libbacktrace: apart
// from platform_posix.cc so that only the tools that report tracebacks link
// the stack-trace library.
#include "platform/platform.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

#include <boost/stacktrace.hpp>

namespace permut::platform {
namespace {

std::string base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The image (executable or shared library) that holds `address`, "" when
// unknown.
std::string image_name(const void* address) {
  Dl_info info{}, own{};
  if (!dladdr(address, &info)) return "";
  // For the executable itself the loader reports argv[0]; the real file name
  // is more reliable.
  if (dladdr(reinterpret_cast<const void*>(&image_name), &own) && info.dli_fbase == own.dli_fbase) {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) {
      path[n] = '\0';
      return base_name(path);
    }
  }
  if (info.dli_fname && *info.dli_fname) return base_name(info.dli_fname);
  return "";
}

}  // namespace

std::size_t capture_calls(const void** out, std::size_t max) {
  const boost::stacktrace::stacktrace stack(0, max);
  std::size_t n = 0;
  for (const boost::stacktrace::frame& f : stack)
    if (n < max) out[n++] = f.address();
  return n;
}

CallSite describe_call(const void* return_address) {
  // A return address may already belong to the next routine after a call
  // that never returns; the call itself is one byte before it.
  const boost::stacktrace::frame call(static_cast<const char*>(return_address) - 1);
  CallSite site;
  site.image = image_name(call.address());
  site.routine = call.name();
  const std::string source = call.source_file();
  if (!source.empty()) site.source = base_name(source.c_str());
  site.line = call.source_line();
  return site;
}

}  // namespace permut::platform
