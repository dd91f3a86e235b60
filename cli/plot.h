/* plot.h -- the SIMEX extrapolation picture: one panel per coefficient with
 * the per-level estimates, the plug-in's fitted extrapolant (the result's
 * curves) from lambda = -1 to the largest level and the extrapolated value
 * at -1, as an SVG document.
 */
#ifndef KESTRA_CLI_PLOT_H
#define KESTRA_CLI_PLOT_H

#include <string>
#include <vector>

#include "result.h"

namespace kcli {

/* The SVG document of a SIMEX result (which must hold its per-level
 * estimates and curves): a grid of panels, each a <g class="panel"> headed
 * by the coefficient's name (and, under rational-each, its curve's form). */
std::string plotSimex(const Result &result);

} // namespace kcli

#endif
