/* The web channel's plain C interface, for C hosts and for other languages'
 * foreign-function interfaces. It drives the same channel as the C++
 * interface of VRAXSecureWebChannel.h, from the same shared object.
 *
 * Conventions:
 * - A `webchannel*` is an opaque handle made by webchannel_create and
 *   released by webchannel_destroy. Every handle of a process reaches the
 *   library's one channel (the factory's rule: create counts a reference,
 *   destroy drops one), so parameters, proxies, jobs and the progress
 *   callback are shared by all of them. Call from one thread at a time,
 *   except for what the progress callback does (see below).
 * - Results are the library's result codes: 0 success, negative failures
 *   (-3000 also for a null handle or argument), 3001 from
 *   webchannel_add_job when the target already holds the expected digest.
 *   The codes and parameter ids are those of webchannel_codes.h and the
 *   README; webchannel_result_text gives a code's words.
 * - Strings in and out are UTF-8 and NUL-terminated. A function that fills
 *   a caller's buffer takes its size in bytes and an optional `length`:
 *   it copies at most size - 1 bytes and a terminating NUL (nothing when
 *   buffer is NULL or size is 0; a cut never splits a UTF-8 character),
 *   and stores the full length of the result, without the NUL, in *length
 *   when length is not NULL. A result was cut when *length >= size: call
 *   again with a buffer of *length + 1 bytes.
 * - No function lets a C++ exception out.
 */
#ifndef WEBCHANNEL_C_INTERFACE_H
#define WEBCHANNEL_C_INTERFACE_H

#include <stddef.h>

#include "webchannel_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct webchannel webchannel;

/* Progress of a batch: `finished` files are done and verified, `done` of
 * `total` bytes of the others have arrived (both 0 between the 256 KiB
 * steps), `job` is the index of a job whose worker failed, or -1. Runs on
 * the batch's worker threads, possibly on several at once. Return 0 to go
 * on, anything else to cancel the batch (it then ends with -3055). */
typedef int (*webchannel_progress)(int finished, long long done, long long total, int job, void* user);

/* Lifecycle. create returns NULL when no channel could be made. init sizes
 * the channel for `workers` threads (0: 8, at most 64) and empties the job
 * list; close drops the batch state and every open connection. */
WEBCHANNEL_EXPORT webchannel* webchannel_create(void);
WEBCHANNEL_EXPORT void webchannel_destroy(webchannel* channel);
WEBCHANNEL_EXPORT int webchannel_init(webchannel* channel, unsigned workers);
WEBCHANNEL_EXPORT void webchannel_close(webchannel* channel);

/* The channel's log file, appended to; NULL: standard output. */
WEBCHANNEL_EXPORT void webchannel_set_log(webchannel* channel, const char* path);

/* Parameters: `on_channel` non-zero for the channel, 0 for the job added
 * last. A NULL value removes a channel parameter. get_param returns 1 when
 * the parameter is set (its value copied), 0 when it is not. */
WEBCHANNEL_EXPORT int webchannel_set_param(webchannel* channel, int id, const char* value, int on_channel);
WEBCHANNEL_EXPORT int webchannel_get_param(webchannel* channel, int id, int on_channel, char* buffer, size_t size,
                                           size_t* length);

/* Proxies as URLs (http://user:password@host:port), NULL for none; and the
 * proxy the channel would use for `url` (empty: direct). */
WEBCHANNEL_EXPORT int webchannel_set_proxy(webchannel* channel, const char* http_proxy, const char* https_proxy);
WEBCHANNEL_EXPORT int webchannel_resolve_proxy(webchannel* channel, const char* url, char* buffer, size_t size,
                                               size_t* length);

/* Installs the progress callback with its user pointer (NULL: none). Set
 * it while no batch runs; it stays until replaced or the handle that set it
 * is destroyed. */
WEBCHANNEL_EXPORT int webchannel_set_progress(webchannel* channel, webchannel_progress progress, void* user);

/* Single requests. webchannel_get keeps a small answer in memory;
 * webchannel_get_file writes the body into `file`; webchannel_post sends
 * `body` with the raw header lines `headers` ("Name: value\r\n" each, or
 * NULL) and keeps the whole answer, head included. `reconnect` non-zero
 * opens a fresh connection. */
WEBCHANNEL_EXPORT int webchannel_get(webchannel* channel, const char* url);
WEBCHANNEL_EXPORT int webchannel_get_file(webchannel* channel, const char* url, const char* file);
WEBCHANNEL_EXPORT int webchannel_post(webchannel* channel, const char* url, const char* headers, const char* body,
                                      int reconnect);
/* What the last single request kept: for webchannel_get the body preceded
 * by the blank line that ended the head ("\r\n\r\n"), for webchannel_post
 * the whole answer. `content_length` (optional) receives the length the
 * last answer announced (also that of addJob's size probe). */
WEBCHANNEL_EXPORT int webchannel_response(webchannel* channel, char* buffer, size_t size, size_t* length,
                                          long long* content_length);

/* The batch. add_job adds a file (size 0: asked from the server; digest
 * and algorithm, e.g. "sha256", NULL for a size check only); remove_job
 * returns the jobs left; is_valid returns 1 when the file has the digest.
 * run_batch downloads every job on the worker threads and returns the
 * files still pending (0: all verified) or a failure; `finalize` non-zero
 * leaves no connection open. next_downloaded returns the index (in add_job
 * order) of the next verified file not yet handed out, or -1. */
WEBCHANNEL_EXPORT int webchannel_add_job(webchannel* channel, const char* url, const char* file, long long size,
                                         const char* digest, const char* algorithm);
WEBCHANNEL_EXPORT int webchannel_remove_job(webchannel* channel, const char* url);
WEBCHANNEL_EXPORT int webchannel_is_valid(webchannel* channel, const char* file, const char* digest,
                                          const char* algorithm);
WEBCHANNEL_EXPORT int webchannel_run_batch(webchannel* channel, int finalize);
WEBCHANNEL_EXPORT int webchannel_next_downloaded(webchannel* channel);

/* The channel's last error: returns its code (0: none) and copies its
 * message; for a batch, the first failure with ": " and its target file. */
WEBCHANNEL_EXPORT int webchannel_error(webchannel* channel, char* buffer, size_t size, size_t* length);

/* A result code in words (a static string, never NULL). */
WEBCHANNEL_EXPORT const char* webchannel_result_text(int code);

#ifdef __cplusplus
}
#endif

#endif
