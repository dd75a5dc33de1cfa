/* scrivo: a small log writer library. A caller opens a log with a mode word that chooses
 * the sink (a file, the standard output or the debug channel), how an existing file is
 * opened and which header fields each record carries; it gets an opaque handle back and
 * writes text and binary records through it.
 *
 * Record layout: header ("SEQ:%07u ", "Date:%04d-%02d-%02d ", "Time:%02d-%02d-%02d-%03d ",
 * "\r\n", "Data:", each when its bit is set), then the payload, then "\r\n" when
 * ScrivoRecordNewline is set.
 *
 * Threading: the library takes no lock and starts no thread. A handle must not be used by
 * two threads at once; callers serialise their calls. Different handles are independent.
 */
#ifndef MIRAVO_LOGGING_SCRIVO_H_
#define MIRAVO_LOGGING_SCRIVO_H_

#include <stdint.h>

#define SCRIVO_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque log handle. */
typedef struct ScrivoLog ScrivoLog;

/* Mode word. Bits not listed are ignored. File format: do not renumber. */
#define SCRIVO_SINK_SHIFT 28u       /* bits 28-31: the sink */
#define SCRIVO_SINK_FILE 1u         /* a file */
#define SCRIVO_SINK_STDOUT 2u       /* the process's standard output */
#define SCRIVO_SINK_DEBUGGER 3u     /* the debug channel; any other value: no sink */
#define SCRIVO_TRUNCATE_SHIFT 24u   /* bits 24-27: value 1 empties an existing file */
#define SCRIVO_NO_BINARY 0x100000u  /* ScrivoBinary is refused */
#define SCRIVO_SHOW_DATA_TAG 0x20u  /* "Data:" at the end of the header */
#define SCRIVO_SHOW_SEQUENCE 0x10u  /* "SEQ:%07u " */
#define SCRIVO_RECORD_NEWLINE 0x8u  /* "\r\n" after each record */
#define SCRIVO_HEADER_NEWLINE 0x4u  /* "\r\n" after the header's time fields */
#define SCRIVO_SHOW_TIME 0x2u       /* "Time:%02d-%02d-%02d-%03d " local h, m, s, ms */
#define SCRIVO_SHOW_DATE 0x1u       /* "Date:%04d-%02d-%02d " local y, m, d */

/* Opens a log. `file_name` (file sink only) may be null or empty: then a file named
 * "Scrivo-<y><m><d>-<h><m><s>-<n>.log" is made in the current directory, n (0-99) being
 * one that no other open log of that second holds. Returns null
 * when the file can be neither opened nor created (also when another log holds it open),
 * when the standard output is missing, or when out of memory. */
SCRIVO_API ScrivoLog* InitScrivo(uint32_t mode, const char* file_name);

/* Closes the log and frees the handle; nothing with a null handle. A file is flushed and
 * cut at the current position. Standard output itself stays open. */
SCRIVO_API void CloseScrivo(ScrivoLog* log);

/* File sink: flushes the file to disk. Otherwise nothing. */
SCRIVO_API void FlushScrivo(ScrivoLog* log);

/* Writes one text record. Returns 1 when the text was written, 0 otherwise (null handle
 * or text, disabled log, failed write, a sink that takes no text). */
SCRIVO_API uint8_t ScrivoString(ScrivoLog* log, const char* text);

/* Writes one binary record (file sink only; other sinks get header and trailer and the
 * result is 0). Refused without output under SCRIVO_NO_BINARY. */
SCRIVO_API uint8_t ScrivoBinary(ScrivoLog* log, const void* data, uint32_t length);

/* Does nothing; kept for callers that expect it. */
SCRIVO_API void SetScrivoExt(void);

/* 0 stops all writes, non-zero resumes them; nothing with a null handle. */
SCRIVO_API void SetScrivoRunning(ScrivoLog* log, uint8_t enabled);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif  /* MIRAVO_LOGGING_SCRIVO_H_ */
