// Text files of the current directory, read the DOS way: the name in any case, carriage
// returns dropped, Ctrl-Z as the end of the file.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/pc.h"

struct pc_file {
  FILE* stream;
  bool ended;  // Ctrl-Z or the real end seen
};

namespace {

bool is_regular_file(const std::string& name) {
  struct stat info;
  return stat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The name as it is on disk: the exact spelling if it exists, else the first match in any
// case (in byte order of the names, so the choice does not depend on the directory's order).
bool find_in_current_directory(const char* name, std::string& found) {
  if (name == nullptr || name[0] == 0 || std::strchr(name, '/') != nullptr) return false;
  if (is_regular_file(name)) {
    found = name;
    return true;
  }
  DIR* dir = opendir(".");
  if (dir == nullptr) return false;
  bool any = false;
  while (dirent* entry = readdir(dir)) {
    if (strcasecmp(entry->d_name, name) != 0 || !is_regular_file(entry->d_name)) continue;
    if (!any || std::strcmp(entry->d_name, found.c_str()) < 0) found = entry->d_name;
    any = true;
  }
  closedir(dir);
  return any;
}

}  // namespace

namespace vpc {
// The current directory's file of that name in any case; shared with the program start.
bool find_file_any_case(const char* name, std::string& found) {
  return find_in_current_directory(name, found);
}
}  // namespace vpc

pc_file* pc_fopen(const char* name) {
  std::string on_disk;
  if (!find_in_current_directory(name, on_disk)) return nullptr;
  FILE* stream = std::fopen(on_disk.c_str(), "rb");
  if (stream == nullptr) return nullptr;
  return new pc_file{stream, false};
}

char* pc_fgets(char* buf, int size, pc_file* file) {
  // Room for at least one character: a smaller buffer could never make progress.
  if (file == nullptr || buf == nullptr || size < 2) return nullptr;
  int length = 0;
  while (!file->ended && length < size - 1) {
    int c = std::fgetc(file->stream);
    if (c == EOF || c == 0x1A) {
      file->ended = true;
      break;
    }
    if (c == '\r') continue;
    buf[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[length] = 0;
  return length > 0 ? buf : nullptr;
}

void pc_fclose(pc_file* file) {
  if (file == nullptr) return;
  std::fclose(file->stream);
  delete file;
}
