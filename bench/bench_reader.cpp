// The kestra command's readers (dataRead).  The CSV reader on 1,000,000
// rows of 12 numeric columns (a 0/1 response and 11 normal covariates
// written with 10 significant digits, about 147 MB), written once to a
// temporary file: every column kept, and 3 of the 12 kept (the others only
// split off).  The statistical-file reader on a Stata data set of
// 4,000,000 rows of 11 doubles (352 MB, written by ReadStat's writer) and
// on its CSV twin: every column, and 3 of the 11; the Stata file also
// with ReadStat decoding every value (the route before the direct decoder
// of the data section, cli/dtadata.cpp).  The counter is the
// file's bytes per second; the statistical benchmarks also give the peak
// resident memory of one read in a child process of its own (peak_MiB)
// against the kept columns' size (kept_MiB).
#include <benchmark/benchmark.h>

#include <readstat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "data.h"
#include "statfile.h"

namespace {

constexpr size_t ROWS = 1000000;
constexpr int COVARIATES = 11;

// The data file, written the first time it is asked for and removed when
// the program ends.
class ReaderFile {
  public:
    ReaderFile()
    {
        path_ = (std::filesystem::temp_directory_path() /
                 ("kestra_bench_reader_" + std::to_string(getpid()) + ".csv"))
                    .string();
        FILE *file = fopen(path_.c_str(), "w");
        if (file == nullptr) return;
        fputs("y", file);
        for (int j = 1; j <= COVARIATES; ++j) fprintf(file, ",x%d", j);
        fputs("\n", file);
        std::mt19937_64 draw(2385);
        std::normal_distribution<double> normal;
        std::bernoulli_distribution coin(0.4);
        for (size_t i = 0; i < ROWS; ++i) {
            fputs(coin(draw) ? "1" : "0", file);
            for (int j = 1; j <= COVARIATES; ++j) fprintf(file, ",%.10g", normal(draw));
            fputs("\n", file);
        }
        if (fclose(file) == 0) size_ = std::filesystem::file_size(path_);
    }
    ~ReaderFile() { std::filesystem::remove(path_); }
    ReaderFile(const ReaderFile &) = delete;
    ReaderFile &operator=(const ReaderFile &) = delete;

    const std::string &path() const { return path_; }
    uintmax_t size() const { return size_; }

  private:
    std::string path_;
    uintmax_t size_ = 0;
};

const ReaderFile &readerFile()
{
    static const ReaderFile file;
    return file;
}

/* state.range(0): the threads (0: the plug-in's count, every core). */
void readCsv(benchmark::State &state, std::vector<std::string> keep)
{
    const ReaderFile &file = readerFile();
    if (file.size() == 0) {
        state.SkipWithError("cannot write the data file");
        return;
    }
    kcli::ReadOptions options;
    options.keep = keep;
    options.threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        kcli::Dataset data = kcli::dataRead(file.path(), options);
        if (data.rows != ROWS) state.SkipWithError("the file read wrong");
        benchmark::DoNotOptimize(data.columns.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}

void BM_ReadCsvEveryColumn(benchmark::State &state)
{
    readCsv(state, {});
}
BENCHMARK(BM_ReadCsvEveryColumn)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReadCsvThreeColumns(benchmark::State &state)
{
    readCsv(state, {"y", "x1", "x11"});
}
BENCHMARK(BM_ReadCsvThreeColumns)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);

constexpr size_t STAT_ROWS = 4000000;
constexpr int STAT_COLUMNS = 11;
constexpr int STAT_DTA_FORMAT = 118;
constexpr double KIB_PER_MIB = 1024.0;
constexpr double BYTES_PER_MIB = 1024.0 * 1024.0;

ssize_t writeBytes(const void *data, size_t length, void *file)
{
    return static_cast<ssize_t>(fwrite(data, 1, length, static_cast<FILE *>(file)));
}

// The large Stata data set and its CSV twin (the same numbers, "%.17g"),
// written the first time they are asked for and removed when the program
// ends: y and x1 ... x10, normal draws.
class StatFiles {
  public:
    StatFiles()
    {
        const std::string stem = (std::filesystem::temp_directory_path() /
                                  ("kestra_bench_stat_" + std::to_string(getpid())))
                                     .string();
        dta_ = stem + ".dta";
        csv_ = stem + ".csv";
        FILE *dta = fopen(dta_.c_str(), "wb");
        FILE *csv = fopen(csv_.c_str(), "w");
        if (dta == nullptr || csv == nullptr) {
            if (dta != nullptr) fclose(dta);
            if (csv != nullptr) fclose(csv);
            return;
        }
        readstat_writer_t *writer = readstat_writer_init();
        readstat_set_data_writer(writer, writeBytes);
        readstat_writer_set_file_format_version(writer, STAT_DTA_FORMAT);
        std::vector<readstat_variable_t *> variables;
        for (int j = 0; j < STAT_COLUMNS; ++j) {
            const std::string name = j == 0 ? "y" : "x" + std::to_string(j);
            variables.push_back(readstat_add_variable(writer, name.c_str(), READSTAT_TYPE_DOUBLE, 0));
            fprintf(csv, j == 0 ? "%s" : ",%s", name.c_str());
        }
        fputs("\n", csv);
        readstat_error_t failure = readstat_begin_writing_dta(writer, dta, static_cast<long>(STAT_ROWS));
        std::mt19937_64 draw(2385);
        std::normal_distribution<double> normal;
        for (size_t i = 0; i < STAT_ROWS && failure == READSTAT_OK; ++i) {
            readstat_begin_row(writer);
            for (int j = 0; j < STAT_COLUMNS; ++j) {
                const double x = normal(draw);
                readstat_insert_double_value(writer, variables[static_cast<size_t>(j)], x);
                fprintf(csv, j == 0 ? "%.17g" : ",%.17g", x);
            }
            fputs("\n", csv);
            failure = readstat_end_row(writer);
        }
        if (failure == READSTAT_OK) failure = readstat_end_writing(writer);
        readstat_writer_free(writer);
        const bool written = (fclose(dta) == 0) & (fclose(csv) == 0);
        if (failure == READSTAT_OK && written) {
            dtaSize_ = std::filesystem::file_size(dta_);
            csvSize_ = std::filesystem::file_size(csv_);
        }
    }
    ~StatFiles()
    {
        std::filesystem::remove(dta_);
        std::filesystem::remove(csv_);
    }
    StatFiles(const StatFiles &) = delete;
    StatFiles &operator=(const StatFiles &) = delete;

    const std::string &path(bool dta) const { return dta ? dta_ : csv_; }
    uintmax_t size(bool dta) const { return dta ? dtaSize_ : csvSize_; }

  private:
    std::string dta_, csv_;
    uintmax_t dtaSize_ = 0, csvSize_ = 0;
};

const StatFiles &statFiles()
{
    static const StatFiles files;
    return files;
}

// The peak resident memory, in MiB, of a child process that reads path
// once; negative when the child failed.  The child starts from this
// process's pages, so the peak is the reader's on top of the benchmark's
// own (a few MiB).
double childPeak(const std::string &path, const kcli::ReadOptions &options, kcli::StatfileRoute route)
{
    pid_t child = fork();
    if (child == 0) {
        int status = 0;
        try {
            const bool dta = kcli::dataStatisticalFormat(path) != nullptr;
            const kcli::Dataset data = dta ? kcli::statfileRead(path, options, route) : kcli::dataRead(path, options);
            status = data.rows == STAT_ROWS ? 0 : 1;
        } catch (...) {
            status = 1;
        }
        _exit(status);
    }
    if (child < 0) return -1;
    int status = 0;
    struct rusage usage = {};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return static_cast<double>(usage.ru_maxrss) / KIB_PER_MIB;
}

void readStat(benchmark::State &state, bool dta, std::vector<std::string> keep,
              kcli::StatfileRoute route = kcli::STATFILE_DIRECT)
{
    const StatFiles &files = statFiles();
    if (files.size(dta) == 0) {
        state.SkipWithError("cannot write the data files");
        return;
    }
    kcli::ReadOptions options;
    options.keep = keep;
    const size_t kept = keep.empty() ? STAT_COLUMNS : keep.size();
    for (auto _ : state) {
        kcli::Dataset data = dta ? kcli::statfileRead(files.path(dta), options, route)
                                 : kcli::dataRead(files.path(dta), options);
        if (data.rows != STAT_ROWS || data.names.size() != kept) state.SkipWithError("the file read wrong");
        benchmark::DoNotOptimize(data.columns.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(files.size(dta)));
    state.counters["peak_MiB"] = childPeak(files.path(dta), options, route);
    state.counters["kept_MiB"] = static_cast<double>(kept * STAT_ROWS * sizeof(double)) / BYTES_PER_MIB;
}

void BM_ReadDtaEveryColumn(benchmark::State &state)
{
    readStat(state, true, {});
}
BENCHMARK(BM_ReadDtaEveryColumn)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReadDtaThreeColumns(benchmark::State &state)
{
    readStat(state, true, {"y", "x1", "x10"});
}
BENCHMARK(BM_ReadDtaThreeColumns)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReadDtaEveryColumnReadStat(benchmark::State &state)
{
    readStat(state, true, {}, kcli::STATFILE_READSTAT);
}
BENCHMARK(BM_ReadDtaEveryColumnReadStat)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReadDtaThreeColumnsReadStat(benchmark::State &state)
{
    readStat(state, true, {"y", "x1", "x10"}, kcli::STATFILE_READSTAT);
}
BENCHMARK(BM_ReadDtaThreeColumnsReadStat)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReadDtaTwinCsvEveryColumn(benchmark::State &state)
{
    readStat(state, false, {});
}
BENCHMARK(BM_ReadDtaTwinCsvEveryColumn)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReadDtaTwinCsvThreeColumns(benchmark::State &state)
{
    readStat(state, false, {"y", "x1", "x10"});
}
BENCHMARK(BM_ReadDtaTwinCsvThreeColumns)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
