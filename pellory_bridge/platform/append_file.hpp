#pragma once
// A file opened for appending records: each append is one write(2) of the whole record (the
// kernel holds it once the call returns, so it survives the process being killed), never
// forced to stable storage. Failures are std::filesystem::filesystem_error with errno.

#include <filesystem>
#include <string_view>

namespace pellory_bridge {

class AppendFile {
  public:
    // Opens `path` for appending, creating it readable and writable by its owner only. A
    // symbolic link at `path` is never followed (ELOOP).
    explicit AppendFile(const std::filesystem::path& path);
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile();

    void append(std::string_view record);

    // Cuts the file back to just after its last `terminator`: a last record whose write never
    // completed (a killed process, a full disk) is dropped, so that the next record does not
    // continue it. A file without any terminator is emptied.
    void drop_unterminated(char terminator);

  private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace pellory_bridge
