/* golden.h -- comparing displayed text with committed golden transcripts. */
#ifndef KESTRA_TEST_GOLDEN_H
#define KESTRA_TEST_GOLDEN_H

#include <string>

/* Compares text with the golden transcript tests/golden/<name>.txt after
 * masking, in both, the figures a trace shows that are no part of its
 * messages (the table in golden.cpp: memory totals, rounding residues,
 * timings), so that a golden changes only when a message does.  With
 * KESTRA_UPDATE_GOLDEN=1 in the environment the masked text is written
 * instead. */
void expectGolden(const std::string &name, const std::string &text);

/* As expectGolden, with nothing masked: for the tests of the printers that
 * write those figures. */
void expectExactGolden(const std::string &name, const std::string &text);

#endif
