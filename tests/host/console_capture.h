// Redirects stdout into a temporary file for the life of the object, so tests can see what
// the console printed.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

class console_capture {
 public:
  console_capture() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    file_ = std::tmpfile();
    dup2(fileno(file_), STDOUT_FILENO);
  }
  ~console_capture() { restore(); }
  std::string text() {
    std::fflush(stdout);
    std::string result;
    std::rewind(file_);
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) result.append(buf, n);
    return result;
  }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
  FILE* file_ = nullptr;
};
