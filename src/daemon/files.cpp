// The daemonizer with open files: File variables in, File variables out.
#include "daemon/daemon.h"

namespace orv::daemon {

namespace file = provider::file;

std::tuple<file::ReaderPtr, file::ReaderPtr, core::Error> MakeDaemonFiles(const DaemonAttr& attr) {
  std::vector<Handle> handles(attr.Files.size());
  Attr da;
  da.ProgramName = attr.ProgramName;
  da.CaptureOutput = attr.CaptureOutput;
  for (std::size_t i = 0; i < attr.Files.size(); i++) {
    const file::FilePtr* f = attr.Files[i];
    if (f && *f) handles[i] = {(*f)->OsFile(), (*f)->Name()};
    da.Files.push_back(&handles[i]);
  }
  auto [out, errs, err] = MakeDaemon(da);
  if (err) return {nullptr, nullptr, err};
  for (std::size_t i = 0; i < attr.Files.size(); i++) {
    file::FilePtr* f = attr.Files[i];
    if (f == nullptr) continue;
    // A handle already on the inherited descriptor stays; replacing it would close that descriptor.
    if (*f && (*f)->OsFile() == handles[i].fd) continue;
    *f = file::newFile(handles[i].fd, handles[i].name);
  }
  return {out, errs, {}};
}

}  // namespace orv::daemon
