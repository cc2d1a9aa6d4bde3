/*
 * Creates a uniquely named directory under /tmp with mkdtemp, throwing if that fails, and removes
 * it recursively on destruction, ignoring removal errors.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace ondrel::testing {

TempDir::TempDir() {
  char name[] = "/tmp/ondrel-test-XXXXXX";
  if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
  m_path = name;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

}  // namespace ondrel::testing
