/* output.cpp -- the command's output files: their checks, the temporary
 * files they are staged in and the registry of those files that the
 * signal handler empties (output.h).
 */
#include "output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cli.h"

namespace kcli {

namespace {

/* The signals that end the command and must not leave temporary files:
 * Ctrl-C, kill, a closed terminal, a reader of standard output gone. */
const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

/* At most this many temporary files at once: the three outputs, the
 * files their commits replace and the bootstrap replications of a
 * percentile interval, with room to spare. */
const int SLOTS = 12;
/* Symbolic links followed to the name of a new file, as the kernel's
 * limit for a path. */
const int MAX_LINKS = 40;
/* Temporary names tried beside a target before giving up. */
const int MAX_ATTEMPTS = 100;
/* Bytes moved at a time into a FIFO or device. */
const size_t COPY_CHUNK = 65536;
const mode_t NEW_FILE_MODE = 0666; /* less the umask, as any new file */

/* The registry the signal handler reads: a slot is in use from the moment
 * its file is made until the file is removed or renamed into place, and
 * for a commit not yet settled.  A slot whose slotBack is not empty holds
 * the file a commit replaced, which goes back to slotBack; every other
 * slot's file is removed.  The flags are volatile sig_atomic_t, the one
 * type a handler may read safely, so that no store to them is cached or
 * torn; the names are written only while the ending signals are held
 * (SignalsHeld). */
char slotName[SLOTS][PATH_MAX];
char slotBack[SLOTS][PATH_MAX];
volatile sig_atomic_t slotUsed[SLOTS];

/* Undoes slot s: its file removed or, when it is a replaced file, put back. */
void undoSlot(int s)
{
    if (slotBack[s][0] != '\0')
        rename(slotName[s], slotBack[s]);
    else
        unlink(slotName[s]);
}

extern "C" void outputOnSignal(int signal)
{
    for (int s = 0; s < SLOTS; ++s)
        if (slotUsed[s] != 0) undoSlot(s);
    struct sigaction standard{};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(signal, &standard, nullptr);
    raise(signal); /* delivered once the handler returns */
}

/* Blocks the ending signals while a file and its registry entry change
 * together; the previous mask comes back when it goes. */
class SignalsHeld {
public:
    SignalsHeld()
    {
        sigset_t held;
        sigemptyset(&held);
        for (int s : ENDING_SIGNALS) sigaddset(&held, s);
        sigprocmask(SIG_BLOCK, &held, &previous_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

private:
    sigset_t previous_;
};

/* The reason for errno; running out of memory is no reason of the file's. */
std::string reason(int code)
{
    if (code == ENOMEM) throw std::bad_alloc();
    return strerror(code);
}

[[noreturn]] void refuse(const OutputFile &file, int code)
{
    const std::string why = reason(code);
    throw InputError(file.option + ": cannot write " + file.target + ": " + why);
}

std::string folderOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* realpath of an existing path, or "" with errno set. */
std::string realPath(const std::string &path)
{
    char *real = realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        if (errno == ENOMEM) throw std::bad_alloc();
        return "";
    }
    std::string text = real;
    free(real);
    return text;
}

/* The file a name that does not exist leads to: its dangling links
 * followed, then its folder resolved. */
std::string resolveNew(const OutputFile &file)
{
    std::string path = file.target;
    for (int hop = 0;; ++hop) {
        struct stat link;
        if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) break;
        if (hop == MAX_LINKS) refuse(file, ELOOP);
        std::string text(PATH_MAX, '\0');
        const ssize_t length = readlink(path.c_str(), &text[0], text.size());
        if (length < 0) refuse(file, errno);
        text.resize(static_cast<size_t>(length));
        path = text[0] == '/' ? text : folderOf(path) + "/" + text;
    }
    const std::string base = baseOf(path);
    if (base.empty() || base == "." || base == "..")
        throw InputError(file.option + ": " + file.target + " is a directory; name the file to write");
    const std::string folder = realPath(folderOf(path));
    if (folder.empty()) refuse(file, errno);
    return (folder == "/" ? "" : folder) + "/" + base;
}

/* Who a name is: an existing file by device and inode, a new one by its
 * resolved path. */
struct Identity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;
    bool same(const Identity &other) const
    {
        if (exists != other.exists) return false;
        return exists ? device == other.device && inode == other.inode : path == other.path;
    }
};

Identity existing(const struct stat &status)
{
    Identity id;
    id.exists = true;
    id.device = status.st_dev;
    id.inode = status.st_ino;
    return id;
}

/* Fills file's resolved and direct and returns its identity. */
Identity classify(OutputFile *file)
{
    struct stat status;
    if (stat(file->target.c_str(), &status) != 0) {
        if (errno != ENOENT) refuse(*file, errno);
        Identity id;
        id.path = file->resolved = resolveNew(*file);
        return id;
    }
    const char *refused = S_ISDIR(status.st_mode)    ? "is a directory"
                          : S_ISBLK(status.st_mode)  ? "is a block device"
                          : S_ISSOCK(status.st_mode) ? "is a socket"
                                                     : nullptr;
    if (refused != nullptr)
        throw InputError(file->option + ": " + file->target + " " + refused + "; name the file to write");
    file->direct = !S_ISREG(status.st_mode);
    if (file->direct) {
        file->resolved = file->target;
    } else {
        file->resolved = realPath(file->target);
        if (file->resolved.empty()) refuse(*file, errno);
    }
    return existing(status);
}

/* Registers path (a file just made) for removal, or, with back, for being
 * renamed to back: its slot, or -1 when every slot is taken.  Allocates
 * nothing. */
int registerName(const std::string &path, const std::string &back = std::string())
{
    if (path.size() >= PATH_MAX || back.size() >= PATH_MAX) return -1;
    for (int s = 0; s < SLOTS; ++s) {
        if (slotUsed[s] != 0) continue;
        memcpy(slotName[s], path.c_str(), path.size() + 1);
        memcpy(slotBack[s], back.c_str(), back.size() + 1);
        slotUsed[s] = 1;
        return s;
    }
    return -1;
}

/* Makes a file under the first free name of stem + suffixes with make
 * (which returns false with errno set, EEXIST for a name taken) and
 * registers it.  Returns "" with errno set when none can be made. */
template <typename Make>
std::string makeRegisteredWith(const std::string &stem, const Make &make, int *slot)
{
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        /* not const, so that it is returned without a copy: nothing may
         * allocate once the file is registered */
        std::string name = stem + (attempt == 0 ? "" : "." + std::to_string(attempt)) + ".tmp";
        if (name.size() >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return "";
        }
        SignalsHeld held;
        if (!make(name)) {
            if (errno == EEXIST) continue;
            return "";
        }
        *slot = registerName(name);
        if (*slot < 0) {
            unlink(name.c_str());
            errno = EMFILE;
            return "";
        }
        return name;
    }
    errno = EEXIST;
    return "";
}

/* Makes a new empty file under the first free name of stem + suffixes
 * and registers it.  Returns "" with errno set when none can be made. */
std::string makeRegistered(const std::string &stem, int *slot)
{
    return makeRegisteredWith(
        stem,
        [](const std::string &name) {
            const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, NEW_FILE_MODE);
            if (fd < 0) return false;
            close(fd);
            return true;
        },
        slot);
}

/* Frees the registry entry of a file that is gone or renamed. */
void unregister(int *slot)
{
    if (*slot >= 0) slotUsed[*slot] = 0;
    *slot = -1;
}

std::string temporaryFolder()
{
    const char *folder = getenv("TMPDIR");
    return folder != nullptr && folder[0] != '\0' ? folder : "/tmp";
}

/* Writes all of size bytes to fd; false with errno set. */
bool writeAll(int fd, const char *bytes, size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

/* Reads fd to its end, handing each piece to take, which returns false
 * (errno set) to stop; nothing is allocated for it.  False, with the
 * errno in *code, when a read or take fails. */
template <typename Take>
bool readAll(int fd, const Take &take, int *code)
{
    static char chunk[COPY_CHUNK];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) return true;
        if (got < 0 || !take(chunk, static_cast<size_t>(got))) {
            *code = errno;
            return false;
        }
    }
}

/* Copies the file at from into the FIFO or device at to. */
bool copyInto(const std::string &from, const std::string &to, std::string *failure)
{
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *failure = reason(errno);
        return false;
    }
    const int out = open(to.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    struct stat status;
    bool ok = out >= 0 && fstat(out, &status) == 0;
    int code = errno;
    if (ok && S_ISREG(status.st_mode)) {
        ok = false;
        code = 0;
        *failure = "it is no longer a FIFO or device";
    }
    if (ok) ok = readAll(in, [out](const char *bytes, size_t size) { return writeAll(out, bytes, size); }, &code);
    if (out >= 0 && close(out) != 0 && ok) {
        ok = false;
        code = errno;
    }
    close(in);
    if (!ok && code != 0) *failure = reason(code);
    return ok;
}

} // namespace

void outputHandleSignals()
{
    struct sigaction handler{};
    handler.sa_handler = outputOnSignal;
    sigemptyset(&handler.sa_mask);
    for (int s : ENDING_SIGNALS) sigaddset(&handler.sa_mask, s);
    for (int s : ENDING_SIGNALS) {
        struct sigaction before{};
        sigaction(s, nullptr, &before);
        /* a signal ignored by whoever started the command stays ignored */
        if (before.sa_handler != SIG_IGN) sigaction(s, &handler, nullptr);
    }
}

void outputCheck(const std::vector<OutputInput> &inputs, const std::vector<OutputFile *> &outputs)
{
    struct stat status;
    std::vector<std::pair<const OutputInput *, Identity>> read;
    for (const OutputInput &input : inputs)
        if (!input.path.empty() && stat(input.path.c_str(), &status) == 0) read.push_back({&input, existing(status)});
    const bool haveOut = fstat(STDOUT_FILENO, &status) == 0 && S_ISREG(status.st_mode);
    const Identity out = haveOut ? existing(status) : Identity();
    std::vector<Identity> seen;
    std::vector<const OutputFile *> named;
    for (OutputFile *file : outputs) {
        if (file->target.empty()) continue;
        const Identity id = classify(file);
        for (const auto &[input, identity] : read)
            if (id.same(identity))
                throw InputError(file->option + ": " + file->target + " is " + input->role + " " + input->path +
                                 ", which the command does not replace");
        if (haveOut && id.same(out))
            throw InputError(file->option + ": " + file->target +
                             " is the file standard output goes to, where the results are written");
        for (size_t k = 0; k < seen.size(); ++k)
            if (id.same(seen[k]))
                throw InputError(named[k]->option + " " + named[k]->target + " and " + file->option + " " +
                                 file->target + " are the same file: give each output its own");
        seen.push_back(id);
        named.push_back(file);
    }
}

void outputStage(OutputFile *file)
{
    if (file->target.empty()) return;
    const std::string stem = file->direct ? temporaryFolder() + "/kestra-" + std::to_string(getpid()) + "-" +
                                                file->option.substr(file->option.find_first_not_of('-'))
                                          : file->resolved + "." + std::to_string(getpid());
    file->temporary = makeRegistered(stem, &file->slot);
    if (file->temporary.empty()) refuse(*file, errno);
}

OutputFile outputScratch(const std::string &what)
{
    OutputFile file;
    file.option = what;
    file.target = file.resolved = temporaryFolder() + "/kestra-" + std::to_string(getpid()) + "-" + what;
    file.temporary = makeRegistered(file.target, &file.slot);
    if (file.temporary.empty()) {
        const std::string why = reason(errno);
        throw InputError("cannot make a temporary file for the " + what + " in " + temporaryFolder() + ": " + why);
    }
    return file;
}

bool outputWrite(const OutputFile &file, const std::string &text, std::string *failure)
{
    return outputWritePath(file.temporary, text, failure);
}

bool outputReadPath(const std::string &path, std::string *text, std::string *failure)
{
    text->clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0;
    int code = errno;
    try {
        if (ok) ok = readAll(fd, [text](const char *bytes, size_t size) { text->append(bytes, size); return true; }, &code);
    } catch (const std::bad_alloc &) {
        close(fd);
        throw;
    }
    if (fd >= 0) close(fd);
    if (!ok) *failure = reason(code);
    return ok;
}

bool outputWritePath(const std::string &path, const std::string &text, std::string *failure)
{
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    bool ok = fd >= 0 && writeAll(fd, text.data(), text.size());
    int code = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        code = errno;
    }
    if (!ok) *failure = reason(code);
    return ok;
}

bool outputCommit(OutputFile *file, std::string *failure)
{
    if (file->temporary.empty()) return true;
    if (file->direct) {
        const bool ok = copyInto(file->temporary, file->target, failure);
        outputDiscard(file);
        return ok;
    }
    struct stat status;
    const bool present = lstat(file->resolved.c_str(), &status) == 0;
    if (present && !S_ISREG(status.st_mode)) {
        *failure = "it is no longer a regular file";
        outputDiscard(file);
        return false;
    }
    /* until the run settles, the file replaced is kept under a second name
     * that a signal or outputTakeBack renames back (a file system without
     * hard links keeps nothing); a new file is registered for removal */
    if (present)
        file->kept = makeRegisteredWith(
            file->resolved + "." + std::to_string(getpid()) + ".old",
            [file](const std::string &name) { return link(file->resolved.c_str(), name.c_str()) == 0; },
            &file->keptSlot);
    SignalsHeld held;
    if (!file->kept.empty()) memcpy(slotBack[file->keptSlot], file->resolved.c_str(), file->resolved.size() + 1);
    if (rename(file->temporary.c_str(), file->resolved.c_str()) != 0) {
        const int code = errno;
        outputDiscard(file);
        outputSettle(file);
        *failure = reason(code);
        return false;
    }
    unregister(&file->slot);
    file->temporary.clear();
    if (!present) file->keptSlot = registerName(file->resolved);
    file->placed = true;
    return true;
}

void outputTakeBack(OutputFile *file)
{
    if (!file->placed) return;
    SignalsHeld held;
    if (file->keptSlot >= 0 && slotUsed[file->keptSlot] != 0) undoSlot(file->keptSlot);
    unregister(&file->keptSlot);
    file->kept.clear();
    file->placed = false;
}

void outputSettle(OutputFile *file)
{
    SignalsHeld held;
    if (!file->kept.empty() && file->keptSlot >= 0 && slotUsed[file->keptSlot] != 0) unlink(file->kept.c_str());
    unregister(&file->keptSlot);
    file->kept.clear();
    file->placed = false;
}

void outputDiscard(OutputFile *file)
{
    if (file->temporary.empty()) return;
    SignalsHeld held;
    if (file->slot >= 0 && slotUsed[file->slot] != 0) unlink(file->temporary.c_str());
    unregister(&file->slot);
    file->temporary.clear();
}

void outputDiscardAll()
{
    SignalsHeld held;
    for (int s = 0; s < SLOTS; ++s)
        if (slotUsed[s] != 0) {
            undoSlot(s);
            slotUsed[s] = 0;
        }
}

OutputSet::~OutputSet()
{
    for (Entry &entry : entries_) {
        outputDiscard(&entry.file);
        outputTakeBack(&entry.file);
    }
}

OutputFile &OutputSet::add(const std::string &option, const std::string &target)
{
    entries_.emplace_back();
    OutputFile &file = entries_.back().file;
    file.option = option;
    file.target = target;
    return file;
}

OutputFile &OutputSet::scratch(const std::string &what)
{
    entries_.emplace_back();
    entries_.back().scratch = true;
    entries_.back().file = outputScratch(what);
    return entries_.back().file;
}

void OutputSet::check(const std::vector<OutputInput> &inputs)
{
    std::vector<OutputFile *> outputs;
    for (Entry &entry : entries_)
        if (!entry.scratch) outputs.push_back(&entry.file);
    outputCheck(inputs, outputs);
}

void OutputSet::stage()
{
    for (Entry &entry : entries_)
        if (!entry.scratch) outputStage(&entry.file);
}

namespace {

/* Commits every output of entries that is direct or not, as direct says;
 * on a failure takes every commit back, drops every staged file and says
 * why in *failure. */
template <typename Entries>
bool commitKind(Entries &entries, bool direct, std::string *failure)
{
    for (auto &entry : entries) {
        if (entry.scratch || entry.file.direct != direct) continue;
        std::string why;
        if (outputCommit(&entry.file, &why)) continue;
        *failure = "cannot write " + entry.file.target + ": " + why;
        for (auto &other : entries) {
            outputDiscard(&other.file);
            outputTakeBack(&other.file);
        }
        return false;
    }
    return true;
}

} // namespace

bool OutputSet::commit(std::string *failure)
{
    return commitKind(entries_, false, failure);
}

bool OutputSet::settle(std::string *failure)
{
    if (!commitKind(entries_, true, failure)) return false;
    for (Entry &entry : entries_) outputSettle(&entry.file);
    return true;
}

std::string outputText(const std::ostringstream &out)
{
    if (!out) throw std::bad_alloc();
    return out.str();
}

} // namespace kcli
