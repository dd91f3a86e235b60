/* reference_fit.cpp -- loading a reference case into the host and running
 * the shipped plug-in on it once per covariance code.
 */
#include "reference_fit.h"

#include <utility>

namespace {

const char *const BETA_NAME = "b";
const char *const VCE_NAME = "V";

} // namespace

ReferenceFit::ReferenceFit(std::string folder, size_t covTypeArg)
    : folder_(std::move(folder)), covTypeArg_(covTypeArg)
{
}

void ReferenceFit::SetUp()
{
    ref = referenceCase(folder_, GetParam());
    p = ref["p"].get<int>();
    for (const nlohmann::json &column : ref["variables"])
        host.variables.push_back(column.get<std::vector<double>>());
    plugin = std::make_unique<khost::Plugin>(KESTRA_PLUGIN);
    host.attach(plugin->api());
}

Fit ReferenceFit::run(const std::string &covType)
{
    std::vector<std::string> args = ref["args"].get<std::vector<std::string>>();
    args[covTypeArg_] = covType;
    host.matrices[BETA_NAME] = khost::Matrix(1, p, 0.0); /* starting values */
    host.matrices[VCE_NAME] = khost::Matrix(p, p, 0.0);
    Fit fit;
    fit.result = host.run(args);
    fit.beta = hostRows(host.matrices[BETA_NAME], 1, p)[0];
    fit.cov = hostRows(host.matrices[VCE_NAME], p, p);
    return fit;
}
