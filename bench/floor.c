/* The floor for bench/run.sh: a plain C converter of the same recordings
 * that keeps the table in one block marked for huge pages and writes each
 * row with one write() call, as the program does. No checks beyond what a
 * well-formed recording needs; it measures, it is not a second converter.
 * Usage: floor BASE OUTPUT */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

/* Searches forward only, so markers must be asked for in file order. The stream is left just past
   the number, which lets main read the remaining origin values from there. If the marker is
   missing, the scan reaches the end of the file and the failed fscanf exits with 1. */
static double read_after(FILE* in, const char* marker, int skip_line) {
  char* line = NULL;
  size_t size = 0;
  while (getline(&line, &size, in) > 0 && strncmp(line, marker, strlen(marker)) != 0) {
  }
  if (skip_line) getline(&line, &size, in);
  free(line);
  double value = 0;
  if (fscanf(in, "%lf", &value) != 1) exit(1);
  return value;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  char name[4096];
  snprintf(name, sizeof name, "%s.HDX", argv[1]);
  FILE* settings = fopen(name, "r");
  if (!settings) return 2;
  const double dt = read_after(settings, "\"[Units]\"", 1);
  double origin[3];
  origin[0] = read_after(settings, "\"[Origin]\"", 0);
  if (fscanf(settings, "%lf %lf", &origin[1], &origin[2]) != 2) return 1;
  fclose(settings);

  snprintf(name, sizeof name, "%s.SMX", argv[1]);
  FILE* samples = fopen(name, "r");
  if (!samples) return 2;
  char* line = NULL;
  size_t size = 0;
  size_t buttons = 0;
  for (int number = 1; number <= 9; ++number) {
    if (getline(&line, &size, samples) < 0) return 1;
    if (number == 5) {
      /* The length of the first run of capitals after the comma is the button count:
         "Buttons","AB" gives 2, hence 7 columns. */
      const char* field = strchr(line, ',') + 1;
      while (*field && (*field < 'A' || *field > 'Z')) ++field;
      while (field[buttons] >= 'A' && field[buttons] <= 'Z') ++buttons;
    }
  }
  const size_t columns = 3 * buttons + 1;
  size_t capacity = 1 << 15, count = 0;
  double* table = malloc(capacity * sizeof(double));
  while (getline(&line, &size, samples) > 0) {
    if (count + columns > capacity) {
      capacity *= 2;
      table = realloc(table, capacity * sizeof(double));
      /* madvise needs a page-aligned start, so the address is rounded up to 4096; the length is
         4096 shorter to stay inside the block. Repeated after each realloc, which may move the
         block. */
      madvise((void*)(((size_t)table + 4095) & ~(size_t)4095), capacity * sizeof(double) - 4096,
              MADV_HUGEPAGE);
    }
    double* row = table + count;
    char* p = line;
    row[0] = strtof(p, &p) * dt;
    for (size_t column = 1; column < columns; column += 3) {
      /* Each strtof stops at a comma, which p + 1 steps over. The file holds the third coordinate
         first, so the values are reordered here: a first of 150000 with origin 12.5 becomes 15 - 3
         - 12.5 = -0.5. */
      const double third = strtof(p + 1, &p);
      const double first = strtof(p + 1, &p);
      const double second = strtof(p + 1, &p);
      row[column] = first / 10000 - 3 - origin[0];
      row[column + 1] = second / 10000 - 3 - origin[1];
      row[column + 2] = third / 10000 - origin[2];
    }
    count += columns;
  }
  fclose(samples);

  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return 2;
  /* %g needs at most 13 characters, so 32 per value also hold the separator and the final null. */
  char* text = malloc(columns * 32);
  for (size_t first = 0; first < count; first += columns) {
    char* end = text;
    for (size_t column = 0; column < columns; ++column) {
      end += sprintf(end, column + 1 < columns ? "%g, " : "%g\n", table[first + column]);
    }
    /* A short write counts as failure and is not resumed. */
    if (write(out, text, (size_t)(end - text)) != end - text) return 1;
  }
  return close(out) != 0;
}
