/* output.h -- the command's output files (--predict, --saving, --plot):
 * checked before the data are read, staged under temporary names that are
 * removed on every failure and on a signal that ends the command, and
 * moved into place around the results on standard output (OutputSet).
 *
 * An output is one of three kinds.  A regular file, or a name that does
 * not exist yet, is staged beside the file its symbolic links lead to and
 * renamed over that file at the end (the links stay).  A FIFO or a
 * character device (/dev/null, a pipe behind /dev/stdout) is never
 * replaced: its content is staged in the temporary folder and copied into
 * it at the end.  A folder, a block device or a socket is refused.
 */
#ifndef KESTRA_CLI_OUTPUT_H
#define KESTRA_CLI_OUTPUT_H

#include <deque>
#include <sstream>
#include <string>
#include <vector>

namespace kcli {

/* One output of the command.  target is the name as given ("": the option
 * was not given); the rest is filled by outputCheck and outputStage. */
struct OutputFile {
    std::string option;    /* "--predict", "--saving", "--plot" */
    std::string target;    /* as given */
    std::string resolved;  /* a regular file or new name: the file its links lead to */
    bool direct = false;   /* a FIFO or character device: copied into, never replaced */
    std::string temporary; /* the staged content; "" until outputStage */
    int slot = -1;         /* its entry among the registered temporary files */
    /* after outputCommit of a regular file, until outputSettle: */
    bool placed = false; /* the staged content is at resolved */
    std::string kept;    /* the file it replaced, under a second name ("": none kept) */
    int keptSlot = -1;   /* the entry of kept, or of resolved itself when it
                            replaced nothing */
};

/* Installs the handler of SIGINT, SIGTERM, SIGHUP and SIGPIPE: it removes
 * every registered temporary file, takes back every commit not settled
 * and ends the command by the signal's default action.  Only
 * async-signal-safe calls run in it. */
void outputHandleSignals();

/* A file the command reads: what it is ("the data file") and its name. */
struct OutputInput {
    std::string role, path;
};

/* Checks outputs before anything is read or written: each must be a name
 * the command may write (see above), and none may be one of the inputs
 * (an input that does not exist is left to its reader), the regular file
 * standard output goes to, or another of the outputs, compared by device
 * and inode after following links and, for names that do not exist yet,
 * by their resolved paths.  Fills resolved and direct.  Throws InputError
 * with one line naming the option and both files. */
void outputCheck(const std::vector<OutputInput> &inputs, const std::vector<OutputFile *> &outputs);

/* Makes the temporary file of an output checked by outputCheck (nothing
 * for one not given) and registers it for removal.  Throws InputError
 * when it cannot be made. */
void outputStage(OutputFile *file);

/* A registered temporary file of the command's own in the temporary
 * folder, named for what it holds ("replications").  Throws InputError
 * when it cannot be made. */
OutputFile outputScratch(const std::string &what);

/* Writes text to the temporary file of file (made by outputStage).
 * False, with the reason in *failure, when it cannot be written whole. */
bool outputWrite(const OutputFile &file, const std::string &text, std::string *failure);

/* The whole file at path into *text, and text over the file at path (an
 * existing file, truncated).  False, with the reason in *failure, when
 * the file cannot be read or written; std::bad_alloc when memory runs
 * out, never a text cut short. */
bool outputReadPath(const std::string &path, std::string *text, std::string *failure);
bool outputWritePath(const std::string &path, const std::string &text, std::string *failure);

/* Moves the staged content to the target: renamed over a regular file or
 * a new name (never over anything else), copied into a FIFO or device.
 * The regular file it replaces is kept, as a hard link, until
 * outputSettle or outputTakeBack.  Nothing for an output not given.
 * False, with the reason in *failure, when it fails; the temporary file
 * is removed either way. */
bool outputCommit(OutputFile *file, std::string *failure);

/* Undoes the commit of a regular file: the file it replaced back in
 * place (when it was kept), or the new one removed when it replaced
 * nothing.  A FIFO or device, copied into, cannot be taken back. */
void outputTakeBack(OutputFile *file);

/* Ends the commit of a regular file: the file it replaced is let go. */
void outputSettle(OutputFile *file);

/* Removes the temporary file of file, if any. */
void outputDiscard(OutputFile *file);

/* Removes every registered temporary file and takes back every commit
 * not settled. */
void outputDiscardAll();

/* The output files of one run and their owner.  Each is checked, staged
 * and committed through the set, which, when it goes, removes every
 * staged file not committed and takes back every commit not settled, so
 * that a run that fails at any point, out of memory included, leaves the
 * targets as they were (but a FIFO or device already copied into).  The
 * regular files are committed before the results go out (commit), so that
 * one that cannot be moved into place fails the run before it reports
 * anything; a FIFO or device is copied into after them (settle), as a
 * reader of a pipe expects the results first.  Scratch files are the
 * command's own and are never committed. */
class OutputSet {
public:
    OutputSet() = default;
    ~OutputSet();
    OutputSet(const OutputSet &) = delete;
    OutputSet &operator=(const OutputSet &) = delete;

    /* An output of option ("--predict"), target as given ("": not given).
     * The reference stays valid while the set lives. */
    OutputFile &add(const std::string &option, const std::string &target);

    /* A scratch file (outputScratch), dropped when the set goes. */
    OutputFile &scratch(const std::string &what);

    /* outputCheck of the outputs against inputs.  Throws InputError. */
    void check(const std::vector<OutputInput> &inputs);

    /* outputStage of each output.  Throws InputError. */
    void stage();

    /* Moves the regular files into place, in the order added.  False,
     * with "cannot write TARGET: reason" in *failure, when one cannot be:
     * those moved before it are taken back and the rest dropped. */
    bool commit(std::string *failure);

    /* Copies the FIFOs and devices into place and lets go of what the
     * commits replaced.  False, with *failure as commit's, when a copy
     * fails: the commits are taken back and the rest dropped. */
    bool settle(std::string *failure);

private:
    struct Entry {
        OutputFile file;
        bool scratch = false;
    };
    std::deque<Entry> entries_; /* a deque: growing it moves no file */
};

/* The text of a string stream.  A string stream sets its bad bit instead
 * of throwing when it cannot grow, so a lost write is turned into the
 * std::bad_alloc it was. */
std::string outputText(const std::ostringstream &out);

} // namespace kcli

#endif
