/*
 * Saves the bytes of an attachment under attachments/email in a project folder without replacing a
 * file that is already there. Each folder is opened relative to the descriptor of the one above it
 * and is refused if it is a link. The bytes go to a temporary file in the destination folder, are
 * flushed, and are then moved to the first free name, so the final name does not appear on a
 * half-written file. Failures come back as text.
 */
#include "mail/attachment_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "base/random.h"

namespace qm::mail {
namespace {

const char* const kLinkedAway =
    "attachments/email in this project is a link to somewhere else, so nothing was saved";

std::string system_text(int error) { return std::strerror(error); }

// Owns one descriptor and closes it on destruction. It can be moved but not copied, because two
// owners would close the same number twice, the second time perhaps after it was reused.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The folder `name` inside `parent`, made when missing; never through a
// link.
Result<Fd, std::string> open_folder(int parent, const char* name) {
  // The first pass may find the folder missing and make it, and the second opens it. EEXIST from
  // mkdirat means another process made it in between, which serves just as well.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    if (errno == ELOOP) return Err(std::string(kLinkedAway));
    if (errno == ENOTDIR) {
      // A file, or a link to one, where the folder should be.
      struct stat st;
      // With O_DIRECTORY and O_NOFOLLOW together, a link can be reported as ENOTDIR instead of
      // ELOOP, so the entry itself is examined to choose the message.
      if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return Err(std::string(kLinkedAway));
      return Err(std::string(name) + " is not a folder: " + system_text(ENOTDIR));
    }
    if (errno != ENOENT) return Err(system_text(errno));
    if (::mkdirat(parent, name, 0755) != 0 && errno != EEXIST) return Err(system_text(errno));
  }
  return Err(system_text(ENOENT));
}

// One write may take fewer bytes than asked, so the loop goes on with the rest and repeats a call
// that a signal interrupted. On false, errno still holds the cause for the caller.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// 0 when moved; EEXIST when the name is taken; another error otherwise. A
// file system without the no-replace rename gets a hard link and unlink,
// which refuse a taken name just the same.
int move_without_replacing(int folder, const std::string& from, const std::string& to) {
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two errors mean that the file system or the kernel lacks the no-replace rename. Any
  // other error, a taken name included, goes back to the caller as it is.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return errno;
  ::unlinkat(folder, from.c_str(), 0);
  return 0;
}

std::string random_name() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::string hex = random_hex(6);
  std::string out = ".tmp";
  for (size_t i = 0; i < 6; ++i) {
    // Two hex digits make one byte, which picks one of 62 characters: 3f is 63, and 63 % 62 = 1
    // gives "b". The 1 subtracted from sizeof leaves out the terminating NUL.
    const unsigned byte = std::stoul(hex.substr(i * 2, 2), nullptr, 16);
    out += kChars[byte % (sizeof(kChars) - 1)];
  }
  return out;
}

}  // namespace

Result<std::string, std::string> save_attachment_file(const std::string& project_root,
                                                      std::string_view stem,
                                                      std::string_view extension,
                                                      std::string_view bytes,
                                                      std::string_view web_mail_url) {
  const int root_fd = ::open(project_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return Err("the project folder is missing: " + system_text(errno));
  Fd root(root_fd);
  auto attachments = open_folder(root.get(), "attachments");
  if (!attachments.ok()) return Err(std::move(attachments).error());
  auto email = open_folder(attachments->get(), "email");
  if (!email.ok()) return Err(std::move(email).error());
  const int folder = email->get();

  std::string temp;
  int temp_fd = -1;
  // O_EXCL refuses a name already in use, so a collision draws a new one; any other error ends the
  // attempt at once.
  for (int attempt = 0; attempt < 16 && temp_fd < 0; ++attempt) {
    temp = random_name();
    temp_fd =
        ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (temp_fd < 0 && errno != EEXIST) return Err(system_text(errno));
  }
  if (temp_fd < 0) return Err(system_text(EEXIST));
  Fd file(temp_fd);
  // Removes the temporary file on the way out. The reason is passed as finished text, built from
  // errno before unlinkat can change it.
  auto fail = [&](std::string why) -> Result<std::string, std::string> {
    ::unlinkat(folder, temp.c_str(), 0);
    return Err(std::move(why));
  };
  // Flushing before the move keeps a crash from leaving the final name on a file whose contents
  // never reached the disk.
  if (!write_all(file.get(), bytes) || ::fsync(file.get()) != 0) return fail(system_text(errno));

  const std::string ext(extension);
  // For stem "report" and extension "pdf" the names tried are report.pdf, report-2.pdf,
  // report-3.pdf and so on. A taken name leaves the temporary file in place for the next try.
  for (int i = 1; i <= kMaxNameTries; ++i) {
    const std::string name =
        std::string(stem) + (i == 1 ? "" : "-" + std::to_string(i)) + "." + ext;
    const int moved = move_without_replacing(folder, temp, name);
    if (moved == EEXIST) continue;
    if (moved != 0) return fail(system_text(moved));
    // The mark is a courtesy: a file system without user attributes keeps
    // the file unmarked.
    (void)::fsetxattr(file.get(), "user.xdg.origin.url", web_mail_url.data(), web_mail_url.size(),
                      0);
    ::fsync(folder);
    return std::string(kAttachmentFolder) + "/" + name;
  }
  return fail("could not find a free file name for " + std::string(stem) + "." + ext);
}

}  // namespace qm::mail
