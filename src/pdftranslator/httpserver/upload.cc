/*
 * Streams a multipart PDF upload into a new file in the uploads folder and keeps a few known form
 * fields in memory. ReceiveUpload feeds the request's parts to an UploadReceiver. OnPart chooses
 * where the following chunks go, and OnChunk applies the size limits and sends bytes to the
 * buffered file, to a field or nowhere. Finish turns the recorded flags into the form or a failure
 * status. On every failure path, including destruction, the partial file is removed.
 */
#include "pdftranslator/httpserver/upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/crypto.h"
#include "core/files.h"

namespace velmdoc::pdftranslator::httpserver {
namespace {

constexpr std::size_t kWriteBufferBytes = 64 << 10;
constexpr int kCreateAttempts = 10000;

bool IsFormField(const std::string& name) {
  return name == "sourceLanguage" || name == "targetLanguage" || name == "outputKind";
}

// Creates "upload-<random number>.pdf" exclusively (0600); -1 when that fails.
int CreateUploadFile(const std::string& dir, std::string* path) {
  // A random name can match an existing file. O_EXCL then makes the open fail with EEXIST, and
  // only that error leads to another try.
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    auto bytes = core::RandomBytes(4);
    if (!bytes) return -1;
    std::uint32_t n = 0;
    std::memcpy(&n, bytes->data(), sizeof(n));
    std::string candidate = core::JoinPath(dir, "upload-" + std::to_string(n) + ".pdf");
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      *path = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

class UploadReceiver {
 public:
  explicit UploadReceiver(const std::string& uploads_dir) : uploads_dir_(uploads_dir) {
    buffer_.reserve(kWriteBufferBytes);
  }
  ~UploadReceiver() { Discard(); }

  bool OnPart(const net::MultipartPart& part) {
    FinishFile();
    field_ = nullptr;
    target_ = Target::kSkip;
    // Only the first part named "file" that has a file name is stored; any later one is skipped.
    if (part.name == "file" && !part.filename.empty() && !have_file_) {
      have_file_ = true;
      target_ = Target::kFile;
      OpenFile();
    } else if (IsFormField(part.name) && !fields_.contains(part.name)) {
      target_ = Target::kField;
      field_ = &fields_[part.name];
    }
    return true;
  }

  bool OnChunk(std::string_view chunk) {
    total_bytes_ += static_cast<std::int64_t>(chunk.size());
    // A body without a length is only bounded here.
    if (total_bytes_ > kMaxUploadBytes + kMaxUploadOverheadBytes) {
      // The body limit is 268435456 + 1048576 = 269484032 bytes, counted over every chunk whatever
      // its target; Finish checks this flag first.
      body_too_large_ = true;
      return false;
    }
    switch (target_) {
      case Target::kFile:
        AppendToFile(chunk);
        break;
      case Target::kField:
        // A field holds at most 65536 bytes; one byte more fails the whole upload as too large.
        if (field_->size() + chunk.size() > kMaxFormFieldBytes) {
          body_too_large_ = true;
          return false;
        }
        field_->append(chunk);
        break;
      case Target::kSkip:
        break;
    }
    return true;
  }

  std::expected<UploadedForm, UploadFailure> Finish(bool read_ok) {
    FinishFile();
    auto fail = [this](int status, std::string text) {
      Discard();
      return std::unexpected(UploadFailure{status, std::move(text)});
    };
    if (body_too_large_) return fail(413, "PDF upload too large");
    // A failed read is checked only after the body size, so a body stopped for its size still gets
    // 413.
    if (!read_ok || !have_file_) return fail(400, "missing PDF 'file' part");
    if (file_too_large_) return fail(413, "PDF upload too large");
    if (dir_failed_) return fail(500, "cannot create upload directory");
    if (create_failed_) return fail(500, "cannot create temporary file");
    if (write_failed_) return fail(413, "PDF upload too large");
    // Queued work must at least look like a PDF; the engine would fail on it much later.
    if (file_bytes_ == 0) return fail(400, "PDF upload is empty");
    // magic_ holds at most five bytes, so a file shorter than five bytes fails here too.
    if (magic_ != "%PDF-") return fail(400, "upload is not a PDF file");
    UploadedForm form{std::move(path_), std::move(fields_)};
    // Clearing the moved-from path keeps the destructor's Discard from deleting the file that now
    // belongs to the caller.
    path_.clear();
    return form;
  }

 private:
  enum class Target { kSkip, kFile, kField };

  void OpenFile() {
    if (!core::MakeDirs(uploads_dir_, 0700)) {
      dir_failed_ = true;
      return;
    }
    // When the folder or the file cannot be made, fd_ stays negative and later chunks are only
    // counted, so the read still runs to its end.
    fd_ = CreateUploadFile(uploads_dir_, &path_);
    if (fd_ < 0) create_failed_ = true;
  }

  void AppendToFile(std::string_view chunk) {
    // The first five bytes may be split across chunks, so this takes only the part that is still
    // missing.
    if (magic_.size() < 5) magic_.append(chunk.substr(0, 5 - magic_.size()));
    file_bytes_ += static_cast<std::int64_t>(chunk.size());
    if (file_bytes_ > kMaxUploadBytes) {
      // Keep reading so the client gets the answer, but stop storing.
      file_too_large_ = true;
      Discard();
      return;
    }
    if (fd_ < 0) return;
    // A chunk that does not fit beside the buffered bytes flushes them first, which keeps the
    // writes in order. A chunk of 65536 bytes or more then goes straight to the file.
    if (buffer_.size() + chunk.size() > kWriteBufferBytes) Flush();
    if (chunk.size() >= kWriteBufferBytes) {
      if (!core::WriteAll(fd_, chunk, path_)) write_failed_ = true;
      return;
    }
    buffer_.append(chunk);
  }

  void Flush() {
    if (fd_ >= 0 && !buffer_.empty() && !core::WriteAll(fd_, buffer_, path_)) write_failed_ = true;
    buffer_.clear();
  }

  void FinishFile() {
    if (target_ != Target::kFile || fd_ < 0) return;
    Flush();
    // A failed close counts as a write failure, because buffered data may not have reached the
    // file.
    if (::close(fd_) != 0) write_failed_ = true;
    fd_ = -1;
  }

  void Discard() {
    buffer_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // This runs from Finish, from the destructor and at the size limit. Because it clears
    // everything it touches, a second run does nothing.
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

  const std::string& uploads_dir_;
  Target target_ = Target::kSkip;
  std::string* field_ = nullptr;
  std::map<std::string, std::string> fields_;
  std::string buffer_;
  std::string path_;
  int fd_ = -1;
  std::int64_t file_bytes_ = 0;
  std::string magic_;  // the first bytes of the file, up to five
  std::int64_t total_bytes_ = 0;
  bool have_file_ = false;
  bool file_too_large_ = false;
  bool body_too_large_ = false;
  bool dir_failed_ = false;
  bool create_failed_ = false;
  bool write_failed_ = false;
};

}  // namespace

core::Result<std::string> UploadsDir(const std::string& data_dir) {
  if (data_dir.empty()) return core::Fail(core::Error("httpserver: no application data directory"));
  return core::JoinPath(core::JoinPath(data_dir, "tmp"), "uploads");
}

// Removes each entry whose name starts with "upload-" and ends with ".pdf". A folder that cannot
// be opened is left alone, and failed removals are ignored.
void SweepUploads(const std::string& uploads_dir) {
  DIR* dir = ::opendir(uploads_dir.c_str());
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!name.starts_with("upload-") || !name.ends_with(".pdf")) continue;
    ::unlinkat(::dirfd(dir), e->d_name, 0);  // removes a link itself, never its target
  }
  ::closedir(dir);
}

std::expected<UploadedForm, UploadFailure> ReceiveUpload(const net::ServerRequest& req,
                                                         const std::string& uploads_dir) {
  UploadReceiver receiver(uploads_dir);
  auto read =
      req.ReadMultipart([&](const net::MultipartPart& part) { return receiver.OnPart(part); },
                        [&](std::string_view chunk) { return receiver.OnChunk(chunk); });
  return receiver.Finish(read.has_value());
}

}  // namespace velmdoc::pdftranslator::httpserver
