/*
 * tarvex: turns a user's request into calls of the host application's own
 * tools with a small quantised language model running on this processor.
 *
 * Calling order
 *   1. tarvex_load    hands over the bytes of a .zolt checkpoint.
 *   2. tarvex_init    prepares a session: context, tools JSON, cache path.
 *   3. tarvex_complete runs one turn per user text or tool result.
 *   tarvex_reset returns to the state right after tarvex_init; tarvex_init
 *   may be called again at any time after a load (new tools, new context,
 *   new conversation). A new tarvex_load destroys the model and its session:
 *   tarvex_init is needed again. tarvex_embed needs only a loaded model.
 *   tarvex_last_error may be called at any time.
 *
 * Threads
 *   Every function runs on the calling thread and uses process-wide state
 *   without a lock: call the library from one thread at a time. The library
 *   starts its own worker threads at tarvex_load; their work has finished
 *   whenever a function returns. The library cannot be unloaded (dlclose
 *   leaves it mapped, since its workers live until the process ends).
 *
 * Buffers
 *   Every string is zero-terminated UTF-8. The result JSON always is (until
 *   a buffer cuts it), and a name or value of the host's that a JSON escape
 *   spells as a lone surrogate (\ud800) comes back as that escape. Every
 *   pointer argument is read (or, for out, written) only during the call;
 *   the library keeps no pointer the caller gave it. tarvex_load copies the
 *   checkpoint bytes, so the caller may free them as soon as it returns.
 *   Output buffers belong to the caller: a result longer than the buffer is
 *   cut at the buffer's size (out_size - 1 bytes and a terminating zero
 *   byte); a null buffer or a size of 0 or less receives nothing.
 *
 * Errors
 *   A failing function returns -1 and sets the text that tarvex_last_error
 *   returns; a function that succeeds leaves that text empty.
 */
#ifndef TARVEX_H
#define TARVEX_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define TARVEX_API __attribute__((visibility("default")))
#else
#define TARVEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Loads a checkpoint from size bytes at data (copied; the caller keeps its
 * buffer). Returns 0 on success, -1 on failure:
 *   data null or size below 12: "invalid .zolt model", and the model loaded
 *     before (if any) stays loaded with its session;
 *   bytes that cannot be used: "failed to load .zolt model", and no model is
 *     loaded afterwards.
 * A successful load replaces the previous model and ends its session.
 */
TARVEX_API int tarvex_load(const uint8_t *data, size_t size);

/*
 * Prepares a session on the loaded model. context: a JSON object with known
 * keys ("date", "locale", "device", ...) or plain text; tools_json: a JSON
 * array of function declarations; cache_path: a file for the tool embeddings
 * used when more than five tools are declared. Each may be null.
 * Returns the number of tokens of the session's static prefix, or -1 (no
 * model loaded, or the prefix does not fit the model's context; the previous
 * session is then left as it was).
 */
TARVEX_API int tarvex_init(const char *context, const char *tools_json, const char *cache_path);

/*
 * Runs one turn on text (null counts as ""): a user request, or, after a
 * turn that returned calls, a tool result given as one JSON value. At most
 * max_tokens tokens are generated, clamped to 0 .. the model's context
 * length. The turn's text and its tokens share the room the context leaves
 * beside the static prefix (and, with more than five tools, the tools block
 * of the turn). When the whole text does not fit beside max_tokens, the
 * budget is cut to what the whole text leaves, but never below half of that
 * room (nor above what the end of the text, below, leaves of it), and the
 * text keeps its end: its beginning is dropped. So a host may pass INT_MAX
 * for "as many as fit", a larger budget never runs less than a smaller one,
 * and a budget the library cuts is never 0. max_tokens 0 feeds the text and
 * generates nothing: a "respond" result with success true. The turn fails
 * only when the room cannot hold the end of the text (its closing markers
 * and one token before them) and, for a positive budget, one token more.
 * The turn's result JSON is written to out (cut at out_size). Every call
 * in its "function_calls" and "suppressed_calls" satisfies its tool's
 * schema: a correction from the user's words that would break it is not made.
 * Returns the number of tokens generated, or -1. On -1 out receives
 * {"type":"error","error":"<the text of tarvex_last_error>"}, for instance
 * "tarvex_init not called" without a session, or "the last tarvex_init
 * failed: ..." with that init's message when it left none.
 */
TARVEX_API int tarvex_complete(const char *text, int max_tokens, char *out, int out_size);

/*
 * Returns the conversation to the state right after tarvex_init (the tools
 * and context stay). Does nothing without a loaded model; cannot fail and
 * leaves the error text alone.
 */
TARVEX_API void tarvex_reset(void);

/*
 * Writes the unit-length embedding of text (null counts as "") to out, which
 * holds out_len floats. Returns the embedding dimension, or -1 (no model
 * loaded, no head of the checkpoint gives embeddings, out_len below the
 * dimension, or the embedding failed). With out null nothing is computed and
 * the dimension is returned: this is how a host sizes its buffer.
 */
TARVEX_API int tarvex_embed(const char *text, float *out, int out_len);

/*
 * The text of the last failure, "" when the last call succeeded; never null.
 * The text is owned by the library and stays valid until the next call of a
 * function other than tarvex_reset and tarvex_last_error.
 */
TARVEX_API const char *tarvex_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_H */
