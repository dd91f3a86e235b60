// Routine 2 with prior weights, an offset, each row's own error variance
// (design flags 1 and 8) and the jackknife variance (covType 10), against
// R's simex package: tests/reference/simex/design.csv and design.json
// (tools/simex_design_reference.R).  The naive fit has no simulation in it
// and agrees with R's glm to rounding; the SIMEX estimate and the
// jackknife variance agree within the simulation error the script
// measured.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host.h"
#include "reference.h"

namespace {

using nlohmann::json;

/* Simulated fits per level of the plug-in's runs. */
constexpr int SIMULATIONS = 2000;
/* Allowed distance from R's mean over its runs, in standard deviations of
 * the difference: the plug-in's run of SIMULATIONS has the spread
 * sd sqrt(B / SIMULATIONS) of one of R's runs of B, and R's mean over S
 * runs sd / sqrt(S). */
constexpr double SPREADS = 4.0;
/* The naive fit against R's glm, relative to each element's scale. */
constexpr double NAIVE_TOL = 1e-7;

// design.csv by column name.
std::map<std::string, std::vector<double>> readColumns(const std::string &path)
{
    std::ifstream in(path);
    std::string line, cell;
    std::getline(in, line);
    std::vector<std::string> names;
    for (std::istringstream header(line); std::getline(header, cell, ',');) names.push_back(cell);
    std::map<std::string, std::vector<double>> columns;
    while (std::getline(in, line)) {
        std::istringstream row(line);
        for (const std::string &name : names) {
            std::getline(row, cell, ',');
            columns[name].push_back(std::stod(cell));
        }
    }
    return columns;
}

struct Case {
    const char *name;
    int family, link;
    std::vector<const char *> variables; // the layout, as the plug-in reads it
    int design;
    bool commonSuu; // Suu given (uutype 0) as the JSON's common variance
};

class SimexDesign : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        plugin = std::make_unique<khost::Plugin>(KESTRA_PLUGIN);
        host.attach(plugin->api());
    }
    khost::Host host;
    std::unique_ptr<khost::Plugin> plugin;
};

// The plug-in's order (the constant, z, w) of R's (z, w, the constant).
int fromR(int j)
{
    return (j + 1) % 3;
}

TEST_P(SimexDesign, AgreesWithRsSimex)
{
    const Case &c = GetParam();
    const std::string dir = std::string(KESTRA_TESTS_DIR) + "/reference/simex/";
    const std::map<std::string, std::vector<double>> data = readColumns(dir + "design.csv");
    std::ifstream in(dir + "design.json");
    const json all = json::parse(in);
    const json &ref = all[c.name];
    const int n = static_cast<int>(data.at("y").size());

    host.variables.clear();
    for (const char *name : c.variables) host.variables.push_back(data.at(name));
    host.matrices["b"] = khost::Matrix(1, 3);
    host.matrices["V"] = khost::Matrix(3, 3);
    host.matrices["S"] = khost::Matrix(1, 1, c.commonSuu ? all["common_variance"].get<double>() : 0.0);
    khost::Matrix grid(1, 5);
    grid.values = {0, 0.5, 1, 1.5, 2};
    host.matrices["L"] = grid;
    host.matrices["E"] = khost::Matrix(5, 3);
    khost::Matrix counts(1, 2);
    counts.values = {0, 1};
    host.matrices["w"] = counts;
    const std::vector<std::string> args = {
        "2", "1", std::to_string(c.family), "0", std::to_string(c.link), "0", "1e-12", "50", "0", "10",
        "0", "0", "2385", "3", std::to_string(n), "b", "V", ".", "1", "S", c.commonSuu ? "0" : "1", "0",
        "0", std::to_string(SIMULATIONS), "L", "1e-10", "50", "1", std::to_string(2 * n), "w", "E", "0",
        std::to_string(c.design)};
    const khost::CommandResult r = host.run(args);
    ASSERT_EQ(r.status, "0") << r.display();
    EXPECT_EQ(r.locals.at("_jkdefinite"), "1");
    EXPECT_EQ(r.locals.at("_jkmethod"), "0");

    const Rows naiveCov = toRows(ref["naive_cov"]);
    const Rows jk = toRows(ref["jackknife"]), jkSd = toRows(ref["jackknife_sd"]);
    const double spread =
        SPREADS * std::sqrt(ref["simulations"].get<double>() / SIMULATIONS + 1.0 / ref["seeds"].get<double>());
    const khost::Matrix &levels = host.matrices["E"], &b = host.matrices["b"], &V = host.matrices["V"];
    for (int j = 0; j < 3; j++) {
        const int at = fromR(j);
        const double se = std::sqrt(naiveCov[static_cast<size_t>(j)][static_cast<size_t>(j)]);
        EXPECT_NEAR(levels.at(0, at), ref["naive"][static_cast<size_t>(j)].get<double>(), NAIVE_TOL * se)
            << "naive " << j;
        EXPECT_NEAR(b.at(0, at), ref["estimate"][static_cast<size_t>(j)].get<double>(),
                    spread * ref["estimate_sd"][static_cast<size_t>(j)].get<double>())
            << "estimate " << j;
        for (int l = 0; l < 3; l++)
            EXPECT_NEAR(V.at(at, fromR(l)), jk[static_cast<size_t>(j)][static_cast<size_t>(l)],
                        spread * jkSd[static_cast<size_t>(j)][static_cast<size_t>(l)])
                << "jackknife " << j << " " << l;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimexDesign,
    ::testing::Values(Case{"gaussian_weighted", 0, 0, {"y", "z", "w", "wt", "one", "off", "one", "s2"}, 9, false},
                      Case{"logistic_weighted", 1, 1, {"d", "z", "w", "wt", "one", "off", "one", "s2"}, 9, false},
                      Case{"logistic_common", 1, 1, {"d", "z", "w"}, 0, true}),
    [](const ::testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

} // namespace
