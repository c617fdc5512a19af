// Published agent programs and the download host.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "checksum/checksum.h"
#include "core/format.h"
#include "core/version/version.h"
#include "service.h"

namespace orv::localservice {

namespace fs = std::filesystem;

namespace {

// The SHA-256 of a file in hexadecimal, and its BLAKE2b-512 (raw) when blake is given.
core::Result<std::string> sha256File(const std::string& path, std::string* blake = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {"", core::Errorf("cannot open %s", path)};
  auto h = checksum::NewSHA256();
  auto b = checksum::NewBLAKE2b512();
  char buf[65536];
  while (in) {
    // The last read usually comes up short and sets the fail state, yet gcount still reports what
    // arrived. A file of 70000 bytes is hashed as 65536 and then 4464 bytes before the loop ends.
    in.read(buf, sizeof buf);
    auto n = static_cast<std::size_t>(in.gcount());
    if (n > 0) {
      if (auto [w, err] = h->Write(buf, n); err) return {"", err};
      if (blake) (void)b->Write(buf, n);
    }
  }
  // Reaching the end also leaves the stream failed, so only bad() tells a real read error from a
  // normal finish.
  if (in.bad()) return {"", core::Errorf("cannot read %s", path)};
  if (blake) {
    auto d = b->Sum();
    blake->assign(d.begin(), d.end());
  }
  return {checksum::Hex(h->Sum()), {}};
}

// Follows the /proc link to the running executable, so the result does not depend on the working
// directory. If the link cannot be read, it falls back to ".".
std::string ownDirectory() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

}  // namespace

std::string ReleaseComment(const Release& r) { return "orv-release " + r.name + " " + r.version; }

// Hashing and signing run without mu_, which is taken only to add the finished releases. A file
// that cannot be read returns early, so nothing from the directory is published then. loadSigner
// must have run before, or the releases stay unsigned.
core::Error Service::loadFiles() {
  if (opts_.filesDir.empty()) return {};
  std::error_code ec;
  fs::directory_iterator top(opts_.filesDir, ec);
  if (ec) return core::Errorf("cannot read the programs directory %s: %s", opts_.filesDir, ec.message());
  std::vector<std::shared_ptr<Release>> found;
  for (const auto& nameDir : top) {
    if (!nameDir.is_directory()) continue;
    std::string name = nameDir.path().filename().string();
    for (const auto& verDir : fs::directory_iterator(nameDir.path(), ec)) {
      std::string version = verDir.path().filename().string();
      fs::path file = verDir.path() / name;
      if (!verDir.is_directory() || !fs::is_regular_file(file)) continue;
      auto [v, verr] = core::version::New(version);
      // The version must print back exactly as the directory is named, because that name goes into
      // the download path and the signed comment.
      if (verr || v.String() != version) {
        std::fprintf(stderr, "orv-localservice: skipping %s: the version must be three numbers\n", file.c_str());
        continue;
      }
      std::string blake;
      auto [sum, err] = sha256File(file.string(), &blake);
      if (err) return err;
      auto rel = std::make_shared<Release>();
      rel->name = name;
      rel->version = version;
      rel->cdnPath = "/" + name + "/" + version + "/" + name;
      rel->sha256 = sum;
      rel->size = fs::file_size(file, ec);
      rel->file = fs::absolute(file).string();
      // Signs the BLAKE2b digest gathered during the SHA-256 pass, so the file is not read again
      // for it.
      if (signer_) rel->minisig = std::make_shared<const std::string>(signer_->Sign(blake, ReleaseComment(*rel)));
      found.push_back(rel);
    }
  }
  std::lock_guard<std::mutex> l(mu_);
  for (auto& rel : found) releases_[rel->cdnPath] = rel;
  return {};
}

// Unlike loadFiles, this keeps the whole program in memory, so hash, size, signature and served
// content all come from the same bytes. A release already stored under the same path is replaced.
core::Error Service::loadDemo() {
  if (!opts_.demo) return {};
  std::string path = opts_.demoProgram.empty() ? ownDirectory() + "/" + std::string(kDemoProgram) : opts_.demoProgram;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    return core::Errorf("demo program %s not found (build it, or name another with --demo=PROGRAM)", path);
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return core::Errorf("cannot read the demo program %s", path);
  auto rel = std::make_shared<Release>();
  rel->name = opts_.demoAgent;
  rel->version = opts_.demoVersion;
  rel->cdnPath = "/" + rel->name + "/" + rel->version + "/" + rel->name;
  rel->sha256 = checksum::SHA256Hex(bytes);
  rel->size = bytes.size();
  if (signer_) rel->minisig = std::make_shared<const std::string>(signer_->SignBytes(bytes, ReleaseComment(*rel)));
  // The move empties bytes, so the hash, size and signature above have to be taken first.
  rel->bytes = std::make_shared<const std::string>(std::move(bytes));
  std::lock_guard<std::mutex> l(mu_);
  releases_[rel->cdnPath] = rel;
  return {};
}

// Without a key signer_ stays null, which loadFiles and loadDemo read as "do not sign".
core::Error Service::loadSigner() {
  if (opts_.signKey.empty()) return {};
  auto [k, err] = SigningKey::Load(opts_.signKey);
  if (err) return err;
  signer_ = k;
  return {};
}

Reply Service::download(Call& c) {
  if (c.method != "GET" && c.method != "HEAD") return ErrorReply(405, core::Sprintf("method %s not allowed", c.method));
  std::string path = c.path;
  // Searching again from the same position handles longer runs: "/a///b" becomes "/a//b" and then
  // "/a/b".
  for (auto pos = path.find("//"); pos != std::string::npos; pos = path.find("//", pos)) path.erase(pos, 1);
  constexpr std::string_view kSig = ".minisig";
  std::lock_guard<std::mutex> l(mu_);
  // Cutting the suffix gives the program's own key: "/x/1.0.0/x.minisig" looks up "/x/1.0.0/x". An
  // unknown program and an unsigned one get the same 404.
  if (path.size() > kSig.size() && path.compare(path.size() - kSig.size(), kSig.size(), kSig) == 0) {
    auto it = releases_.find(path.substr(0, path.size() - kSig.size()));
    if (it == releases_.end() || !it->second->minisig) return ErrorReply(404, core::Sprintf("no signature at %s", path));
    Reply r;
    r.body = *it->second->minisig;
    r.contentType = "text/plain";
    return r;
  }
  auto it = releases_.find(path);
  if (it == releases_.end()) return ErrorReply(404, core::Sprintf("no program at %s", path));
  Reply r;
  // The reply shares ownership of the release, so it outlives the lock and stays valid even if the
  // map entry is replaced before the body is sent.
  r.download = it->second;
  return r;
}

}  // namespace orv::localservice
