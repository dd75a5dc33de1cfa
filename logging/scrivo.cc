// The seven exported functions of libscrivo.so: C wrappers around ScrivoWriter.

#include "logging/scrivo.h"

#include <memory>
#include <new>

#include "logging/scrivo_writer.h"

// A handle reaches callers only with a writer set, so the wrappers test the handle alone and not
// `writer`.
struct ScrivoLog {
  std::unique_ptr<miravo::ScrivoWriter> writer;
};

extern "C" {

SCRIVO_API ScrivoLog* InitScrivo(uint32_t mode, const char* file_name) {
  auto* log = new (std::nothrow) ScrivoLog;
  if (log == nullptr) return nullptr;
  log->writer = miravo::ScrivoWriter::Open(mode, file_name, nullptr);
  if (!log->writer) {
    delete log;
    return nullptr;
  }
  return log;
}

// Frees the writer along with the handle; the writer's destructor does the closing work. Deleting
// null does nothing.
SCRIVO_API void CloseScrivo(ScrivoLog* log) { delete log; }

SCRIVO_API void FlushScrivo(ScrivoLog* log) {
  if (log != nullptr) log->writer->Flush();
}

SCRIVO_API uint8_t ScrivoString(ScrivoLog* log, const char* text) {
  // `&&` binds tighter than `?:`, so a null handle yields 0 before `writer` is touched.
  return log != nullptr && log->writer->WriteString(text) ? 1 : 0;
}

SCRIVO_API uint8_t ScrivoBinary(ScrivoLog* log, const void* data, uint32_t length) {
  return log != nullptr && log->writer->WriteBinary(data, length) ? 1 : 0;
}

SCRIVO_API void SetScrivoExt(void) {}

SCRIVO_API void SetScrivoRunning(ScrivoLog* log, uint8_t enabled) {
  if (log != nullptr) log->writer->SetRunning(enabled != 0);
}

}  // extern "C"
