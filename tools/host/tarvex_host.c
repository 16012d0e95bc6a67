/*
 * Example host of libtarvex: loads a checkpoint file, prepares a session
 * with a tools JSON file, then runs one turn per line of standard input and
 * prints each turn's result JSON on a line of its own.
 *
 *   tarvex_host --model FILE [--tools FILE] [--context TEXT] [--cache FILE]
 *               [--max-tokens N] [--out-size BYTES]
 *   tarvex_host --help
 *
 * Input lines:
 *   :reset          start the conversation again (tools and context stay);
 *                   prints {"type":"reset"}
 *   :embed TEXT     print the embedding of TEXT as a JSON array (without a
 *                   TEXT: an error JSON with the usage line)
 *   anything else   one turn; after a turn that returned calls, a line that
 *                   is one JSON value is taken by the library as the result
 *                   of those calls
 * Empty lines are skipped. Exit status: 0 after the end of input or --help,
 * 1 when the model or the session could not be set up, 2 for a bad argument
 * (named on standard error before the usage text).
 */
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarvex.h"

static void usage(FILE *to) {
  fprintf(to,
          "usage: tarvex_host --model FILE [--tools FILE] [--context TEXT] [--cache FILE]\n"
          "                   [--max-tokens N] [--out-size BYTES]\n"
          "       tarvex_host --help\n"
          "One input per line on standard input: a request or a tool result, :reset, or :embed TEXT.\n");
}

/* A bad command line: what was wrong, then the usage text; exit status 2. */
__attribute__((format(printf, 1, 2))) static int bad_argument(const char *format, ...) {
  va_list args;
  va_start(args, format);
  fputs("tarvex_host: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  usage(stderr);
  return 2;
}

/* Reads a whole stream; the buffer gets one zero byte past *size. */
static unsigned char *read_stream(FILE *f, size_t *size) {
  size_t cap = 1 << 16, len = 0;
  unsigned char *buf = malloc(cap);
  if (buf == NULL) return NULL;
  for (;;) {
    if (cap - len < 2) {
      if (cap > ((size_t)-1) / 2) break;
      unsigned char *grown = realloc(buf, cap * 2);
      if (grown == NULL) break;
      buf = grown;
      cap *= 2;
    }
    size_t got = fread(buf + len, 1, cap - len - 1, f);
    len += got;
    if (got == 0) {
      if (ferror(f)) break;
      buf[len] = 0;
      *size = len;
      return buf;
    }
  }
  free(buf);
  return NULL;
}

static unsigned char *read_file(const char *path, size_t *size) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) {
    fprintf(stderr, "tarvex_host: cannot open %s: %s\n", path, strerror(errno));
    return NULL;
  }
  unsigned char *data = read_stream(f, size);
  if (data == NULL) fprintf(stderr, "tarvex_host: cannot read %s\n", path);
  fclose(f);
  return data;
}

/* A positive int from text, or -1. */
static int parse_count(const char *text) {
  char *end = NULL;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v <= 0 || v > INT_MAX) return -1;
  return (int)v;
}

/* One line of standard input without its line feed (and carriage return),
 * grown as long as needed. Returns 0 at the end of input. */
static int read_line(char **line, size_t *cap, size_t *len) {
  size_t n = 0;
  int c;
  while ((c = getchar()) != EOF && c != '\n') {
    if (n + 1 >= *cap) {
      size_t want = *cap < 256 ? 256 : *cap * 2;
      if (want <= *cap) return -1;
      char *grown = realloc(*line, want);
      if (grown == NULL) return -1;
      *line = grown;
      *cap = want;
    }
    (*line)[n++] = (char)c;
  }
  if (c == EOF && n == 0) return 0;
  if (*line == NULL) {
    *line = malloc(1);
    if (*line == NULL) return -1;
    *cap = 1;
  }
  if (n > 0 && (*line)[n - 1] == '\r') --n;
  (*line)[n] = '\0';
  *len = n;
  return 1;
}

static void print_embedding(const char *text) {
  int dim = tarvex_embed(text, NULL, 0);
  if (dim < 0) {
    printf("{\"type\":\"error\",\"error\":\"%s\"}\n", tarvex_last_error());
    return;
  }
  float *v = malloc(dim > 0 ? (size_t)dim * sizeof(float) : 1);
  if (v == NULL) {
    fprintf(stderr, "tarvex_host: out of memory\n");
    return;
  }
  if (tarvex_embed(text, v, dim) != dim) {
    printf("{\"type\":\"error\",\"error\":\"%s\"}\n", tarvex_last_error());
  } else {
    putchar('[');
    for (int i = 0; i < dim; ++i) printf(i ? ",%.6f" : "%.6f", (double)v[i]);
    printf("]\n");
  }
  free(v);
}

int main(int argc, char **argv) {
  const char *model_path = NULL, *tools_path = NULL, *context = NULL, *cache_path = NULL;
  int max_tokens = 160, out_size = 1 << 16;
  for (int i = 1; i < argc; ++i) {
    const char *opt = argv[i];
    if (strcmp(opt, "--help") == 0 || strcmp(opt, "-h") == 0) {
      usage(stdout);
      return 0;
    }
    const char **text = NULL;
    int *count = NULL;
    if (strcmp(opt, "--model") == 0) {
      text = &model_path;
    } else if (strcmp(opt, "--tools") == 0) {
      text = &tools_path;
    } else if (strcmp(opt, "--context") == 0) {
      text = &context;
    } else if (strcmp(opt, "--cache") == 0) {
      text = &cache_path;
    } else if (strcmp(opt, "--max-tokens") == 0) {
      count = &max_tokens;
    } else if (strcmp(opt, "--out-size") == 0) {
      count = &out_size;
    } else {
      return bad_argument("unknown option %s", opt);
    }
    if (i + 1 >= argc) return bad_argument("%s needs a value", opt);
    const char *val = argv[++i];
    if (text != NULL) {
      *text = val;
    } else if ((*count = parse_count(val)) < 0) {
      return bad_argument("%s needs a whole number from 1 to %d, not '%s'", opt, INT_MAX, val);
    }
  }
  if (model_path == NULL) return bad_argument("--model FILE is required");

  size_t model_size = 0;
  unsigned char *model = read_file(model_path, &model_size);
  if (model == NULL) return 1;
  int rc = tarvex_load(model, model_size);
  free(model); /* the library keeps its own copy */
  if (rc != 0) {
    fprintf(stderr, "tarvex_host: %s\n", tarvex_last_error());
    return 1;
  }

  char *tools = NULL;
  if (tools_path != NULL) {
    size_t tools_size = 0;
    tools = (char *)read_file(tools_path, &tools_size);
    if (tools == NULL) return 1;
  }
  int prefix = tarvex_init(context, tools, cache_path);
  free(tools);
  if (prefix < 0) {
    fprintf(stderr, "tarvex_host: %s\n", tarvex_last_error());
    return 1;
  }
  fprintf(stderr, "tarvex_host: session ready, static prefix of %d tokens\n", prefix);

  char *out = malloc((size_t)out_size);
  if (out == NULL) {
    fprintf(stderr, "tarvex_host: out of memory\n");
    return 1;
  }
  char *line = NULL;
  size_t cap = 0, len = 0;
  int got;
  while ((got = read_line(&line, &cap, &len)) > 0) {
    if (len == 0) continue;
    if (strcmp(line, ":reset") == 0) {
      tarvex_reset();
      printf("{\"type\":\"reset\"}\n");
    } else if (strcmp(line, ":embed") == 0 || strncmp(line, ":embed ", 7) == 0) {
      const char *text = line + 6;
      if (*text == ' ') ++text;
      if (text[strspn(text, " \t")] == '\0') {
        printf("{\"type\":\"error\",\"error\":\"usage: :embed TEXT\"}\n");
      } else {
        print_embedding(text);
      }
    } else {
      out[0] = '\0';
      int n = tarvex_complete(line, max_tokens, out, out_size);
      if (n < 0) fprintf(stderr, "tarvex_host: %s\n", tarvex_last_error());
      printf("%s\n", out);
    }
    fflush(stdout);
  }
  free(line);
  free(out);
  if (got < 0) {
    fprintf(stderr, "tarvex_host: out of memory reading input\n");
    return 1;
  }
  return 0;
}
