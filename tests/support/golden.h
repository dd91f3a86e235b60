/* golden.h -- comparing displayed text with committed golden transcripts. */
#ifndef KESTRA_TEST_GOLDEN_H
#define KESTRA_TEST_GOLDEN_H

#include <string>

/* Compares text with the golden transcript tests/golden/<name>.txt.  With
 * KESTRA_UPDATE_GOLDEN=1 in the environment the file is written instead. */
void expectGolden(const std::string &name, const std::string &text);

#endif
