// webget: the command-line host of the web channel.
//
// It loads libwebchannel.so at run time (dlopen), takes the channel from the
// exported factory and uses nothing but the public interface
// (VRAXSecureWebChannel.h, webchannel_codes.h). Batches come from a manifest
// or from URLs on the command line; single GETs go to a file or to standard
// output; POSTs print the answer.
//
// Output conventions: standard output carries results (one line per finished
// file, or the body of -O - / --post); standard error carries progress,
// the summary and diagnostics, so that results can be piped or redirected
// without progress noise.
#include <dlfcn.h>
#include <getopt.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "VRAXSecureWebChannel.h"
#include "webchannel_codes.h"

#ifndef WEBGET_VERSION
#define WEBGET_VERSION "unknown"
#endif
#ifndef WEBGET_INSTALL_LIBDIR
#define WEBGET_INSTALL_LIBDIR "lib"
#endif
#ifndef WEBGET_INSTALL_FULL_LIBDIR
#define WEBGET_INSTALL_FULL_LIBDIR "/usr/local/lib"
#endif

namespace {

// Exit statuses, documented in --help.
enum ExitStatus : int {
    kExitOk = 0,
    kExitFailed = 1,       // a transfer failed or a file did not verify
    kExitUsage = 2,        // bad command line or manifest
    kExitNoLibrary = 3,    // the library could not be loaded
    kExitInterrupted = 130 // cancelled by Ctrl-C (SIGINT) or SIGTERM
};

const char* gProgram = "webget";

void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
void complain(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fprintf(stderr, "%s: %s\n", gProgram, text);
}

std::string describe(int code) {
    return std::to_string(code) + " (" + wc::resultText(code) + ")";
}

// ---------------------------------------------------------------------------
// Command line

enum OptionId : int {
    kOptInput = 'i',
    kOptDirectory = 'd',
    kOptOutput = 'o',
    kOptStdout = 'O',
    kOptHeader = 'H',
    kOptJobs = 'j',
    kOptTimeout = 'T',
    kOptUser = 'u',
    kOptQuiet = 'q',
    kOptHelp = 'h',
    kOptVersion = 'V',
    kOptPost = 1000,
    kOptHttpProxy,
    kOptHttpsProxy,
    kOptLog,
    kOptNoCache,
    kOptCookie,
    kOptKeepCookies,
    kOptUnknownSize,
    kOptLibrary,
};

struct OptionDoc {
    const char* longName;
    int id;
    const char* argument;  // null: takes no argument
    const char* help;
};

// The one table of options: getopt's tables and --help are both made from
// it, so the help cannot miss an option.
const OptionDoc kOptions[] = {
    {"input", kOptInput, "FILE",
     "Batch from a manifest: one job a line, 'URL TARGET [SIZE [DIGEST [ALGORITHM]]]', whitespace-separated, "
     "'#' starts a comment. SIZE 0 or absent: the library asks the server. DIGEST '-' or absent: verify by "
     "size only; such a batch then gives every file whole to one worker, as a file cut into pieces can only be "
     "verified by its digest. ALGORITHM defaults from the digest's length (md5, sha1, sha256, sha512). Relative targets are "
     "taken under -d DIR when given. FILE '-' reads standard input."},
    {"directory", kOptDirectory, "DIR",
     "Directory for the batch targets (created when missing). With URLs on the command line each goes to "
     "DIR/<last path component>; default '.'."},
    {"output", kOptOutput, "FILE", "Single GET of one URL into FILE."},
    {"stdout", kOptStdout, "-",
     "Single GET of one URL to standard output ('-O -'), through the in-memory GET: the library keeps only "
     "what its first read brought (at most 4 KiB including the response head) and the text up to the first NUL "
     "byte. A longer body is cut and a note says so on standard error; use -o FILE for whole bodies. "
     "'-O FILE' is the same as '-o FILE'. This GET (like --post) speaks TLS only to port 443."},
    {"post", kOptPost, "DATA",
     "POST DATA ('@FILE' reads it from FILE) to one URL and print the answer's body on standard output (the "
     "status line goes to standard error). The answer is read until the server closes the connection or "
     "stays silent for the time-out (-T), so a keep-alive server makes the POST wait that long. TLS only on port 443."},
    {"header", kOptHeader, "'NAME: VALUE'", "Extra request header for --post; may be repeated."},
    {"jobs", kOptJobs, "N", "Worker threads for a batch, 1 to 64 (default 8)."},
    {"http-proxy", kOptHttpProxy, "URL",
     "Proxy for http URLs, e.g. http://user:password@127.0.0.1:3128 (it also serves https URLs unless "
     "--https-proxy is given). Credentials in the URL are sent as Basic proxy authentication."},
    {"https-proxy", kOptHttpsProxy, "URL", "Proxy for https URLs (reached with CONNECT), credentials as above."},
    {"user", kOptUser, "USER:PASSWORD", "Basic authentication with the server."},
    {"cookie", kOptCookie, "TEXT", "Send TEXT as the Cookie header."},
    {"keep-cookies", kOptKeepCookies, nullptr, "Keep the last Set-Cookie of a response and send it from then on."},
    {"no-cache", kOptNoCache, nullptr, "Send no-cache request headers (Cache-Control, Pragma, Expires)."},
    {"timeout", kOptTimeout, "SECONDS", "Transfer time-out: bounds every connect and every wait (default 300)."},
    {"unknown-size", kOptUnknownSize, nullptr,
     "Do not ask for sizes before the batch: sizes come from the responses and whole files are dealt to the "
     "workers in turn (no splitting of large files)."},
    {"log", kOptLog, "FILE", "Write the library's log to FILE."},
    {"library", kOptLibrary, "PATH",
     "Load the library from PATH (also: environment variable WEBGET_LIBRARY). Default: ../libwebchannel.so "
     "or libwebchannel.so next to the program, then the installed library."},
    {"quiet", kOptQuiet, nullptr, "No progress, no file list, no summary: only errors."},
    {"help", kOptHelp, nullptr, "Show this help and exit."},
    {"version", kOptVersion, nullptr, "Show the version and exit."},
};

struct Options {
    std::string manifest;
    std::string directory;
    bool directoryGiven = false;
    std::string output;     // -o FILE
    bool toStdout = false;  // -O -
    bool post = false;
    std::string postData;
    std::vector<std::string> headers;
    unsigned workers = 8;
    std::string httpProxy, httpsProxy;
    bool httpProxyGiven = false, httpsProxyGiven = false;
    std::string user;
    bool userGiven = false;
    std::string cookie;
    bool cookieGiven = false;
    bool keepCookies = false;
    bool noCache = false;
    std::string timeout;
    bool unknownSize = false;
    std::string logFile;
    std::string library;
    bool quiet = false;
    std::vector<std::string> urls;
};

// Wraps `text` to `width` columns, every line indented by `indent`.
std::string wrap(const std::string& text, size_t indent, size_t width) {
    std::istringstream words(text);
    std::string word, line, out;
    const std::string pad(indent, ' ');
    while (words >> word) {
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            out += pad + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) out += pad + line + "\n";
    return out;
}

void printHelp(FILE* out) {
    fprintf(out,
            "Usage:\n"
            "  %1$s [OPTIONS] -i MANIFEST            download a batch listed in a manifest\n"
            "  %1$s [OPTIONS] [-d DIR] URL...         download URLs into DIR (default .)\n"
            "  %1$s [OPTIONS] -o FILE URL             single GET into FILE\n"
            "  %1$s [OPTIONS] -O - URL                single GET to standard output (first 4 KiB)\n"
            "  %1$s [OPTIONS] --post DATA [-H 'N: V']... URL   POST, print the answer\n"
            "\n"
            "Batches run on worker threads; large files are cut into byte ranges shared by the\n"
            "workers, and every finished file is verified by its digest or its size. Each\n"
            "finished file is printed on standard output ('downloaded TARGET'); a target that\n"
            "already holds the expected digest is skipped ('up to date TARGET'). A job the library\n"
            "refuses (no size from the server, target not writable) is reported and the batch\n"
            "goes on without it. Progress goes to standard error: a live bar on a terminal, a\n"
            "plain line every 2 s otherwise. Ctrl-C cancels the batch cleanly (twice: at once).\n"
            "\n"
            "Options:\n",
            gProgram);
    for (const OptionDoc& option : kOptions) {
        std::string head = "  ";
        if (option.id < 256) head += std::string("-") + (char)option.id + ", ";
        else head += "    ";
        head += std::string("--") + option.longName;
        if (option.argument != nullptr) head += std::string(" ") + option.argument;
        fprintf(out, "%s\n%s", head.c_str(), wrap(option.help, 8, 80).c_str());
    }
    fprintf(out,
            "\n"
            "Exit status: 0 success; 1 a transfer failed or a file did not verify (the result\n"
            "code, its meaning and the file are printed); 2 bad command line or manifest;\n"
            "3 library not loadable; 130 cancelled by Ctrl-C or SIGTERM.\n");
}

bool parseInt(const std::string& text, long long low, long long high, long long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long parsed = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != 0 || parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

bool readWholeFile(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    content = buffer.str();
    return !in.bad();
}

// Returns -1 to go on, or an exit status.
int parseCommandLine(int argc, char** argv, Options& options) {
    std::vector<option> longOptions;
    std::string shortOptions;  // getopt permutes: URLs may stand between options
    for (const OptionDoc& doc : kOptions) {
        longOptions.push_back({doc.longName, doc.argument != nullptr ? required_argument : no_argument, nullptr, doc.id});
        if (doc.id < 256) {
            shortOptions += (char)doc.id;
            if (doc.argument != nullptr) shortOptions += ':';
        }
    }
    longOptions.push_back({nullptr, 0, nullptr, 0});
    opterr = 0;

    auto usage = [](const char* format, const std::string& what) {
        fprintf(stderr, "%s: ", gProgram);
        fprintf(stderr, format, what.c_str());
        fprintf(stderr, "\nTry '%s --help'.\n", gProgram);
        return (int)kExitUsage;
    };

    // getopt returns once per option letter, so the characters of the
    // command line bound its calls.
    size_t bound = 1;
    for (int i = 0; i < argc; ++i) bound += strlen(argv[i]) + 1;
    for (size_t guard = 0; guard < bound; ++guard) {
        int index = -1;
        int id = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), &index);
        if (id == -1) break;
        std::string value = optarg != nullptr ? optarg : "";
        long long number = 0;
        switch (id) {
        case kOptInput: options.manifest = value; break;
        case kOptDirectory:
            options.directory = value;
            options.directoryGiven = true;
            break;
        case kOptOutput: options.output = value; break;
        case kOptStdout:
            if (value == "-") options.toStdout = true;
            else options.output = value;
            break;
        case kOptPost:
            options.post = true;
            if (!value.empty() && value[0] == '@') {
                if (!readWholeFile(value.substr(1), options.postData))
                    return usage("cannot read the POST data from '%s'", value.substr(1));
            } else {
                options.postData = value;
            }
            if (options.postData.find('\0') != std::string::npos)
                return usage("%s: POST data cannot contain NUL bytes", value);
            break;
        case kOptHeader:
            if (value.find(':') == std::string::npos || value.find_first_of("\r\n") != std::string::npos ||
                value[0] == ':')
                return usage("bad header '%s' (expected 'Name: value' on one line)", value);
            options.headers.push_back(value);
            break;
        case kOptJobs:
            if (!parseInt(value, 1, 64, number)) return usage("bad worker count '%s' (1 to 64)", value);
            options.workers = (unsigned)number;
            break;
        case kOptTimeout:
            if (!parseInt(value, 1, 86400 * 7, number)) return usage("bad time-out '%s' (seconds, at least 1)", value);
            options.timeout = value;
            break;
        case kOptHttpProxy:
            options.httpProxy = value;
            options.httpProxyGiven = true;
            break;
        case kOptHttpsProxy:
            options.httpsProxy = value;
            options.httpsProxyGiven = true;
            break;
        case kOptUser:
            if (value.find(':') == std::string::npos) return usage("bad credentials '%s' (expected USER:PASSWORD)", value);
            options.user = value;
            options.userGiven = true;
            break;
        case kOptCookie:
            options.cookie = value;
            options.cookieGiven = true;
            break;
        case kOptKeepCookies: options.keepCookies = true; break;
        case kOptNoCache: options.noCache = true; break;
        case kOptUnknownSize: options.unknownSize = true; break;
        case kOptLog: options.logFile = value; break;
        case kOptLibrary: options.library = value; break;
        case kOptQuiet: options.quiet = true; break;
        case kOptHelp: printHelp(stdout); return kExitOk;
        case kOptVersion: printf("%s %s\n", gProgram, WEBGET_VERSION); return kExitOk;
        case '?':
        default: {
            // getopt puts the option's id in optopt when its argument is
            // missing, and the character of an unknown short option; an
            // unknown long option leaves 0.
            for (const OptionDoc& doc : kOptions)
                if (optopt != 0 && doc.id == optopt && doc.argument != nullptr)
                    return usage("option '%s' needs an argument", std::string("--") + doc.longName);
            std::string what = optopt != 0 ? std::string("-") + (char)optopt : std::string(argv[optind - 1]);
            return usage("unknown option '%s'", what);
        }
        }
    }
    for (int i = optind; i < argc; ++i) options.urls.push_back(argv[i]);

    int modes = (!options.manifest.empty() ? 1 : 0) + (!options.output.empty() ? 1 : 0) + (options.toStdout ? 1 : 0) +
                (options.post ? 1 : 0);
    if (modes > 1) return usage("%s", "choose one of -i, -o, -O and --post");
    if (!options.manifest.empty() && !options.urls.empty())
        return usage("%s", "-i takes the URLs from the manifest; no URL arguments with it");
    if ((!options.output.empty() || options.toStdout || options.post) && options.urls.size() != 1)
        return usage("%s", "-o, -O and --post take exactly one URL");
    if (modes == 0 && options.urls.empty()) return usage("%s", "nothing to do: give URLs or -i MANIFEST");
    if (!options.headers.empty() && !options.post) return usage("%s", "-H only applies to --post");
    if (options.directoryGiven && (!options.output.empty() || options.toStdout || options.post))
        return usage("%s", "-d only applies to batches");
    return -1;
}

// ---------------------------------------------------------------------------
// Loading the library

struct Library {
    void* handle = nullptr;
    VRAXSecureWebChannelCreateFn create = nullptr;
    VRAXSecureWebChannelDestroyFn destroy = nullptr;
    std::string path;
};

std::string executableDirectory() {
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return std::string();
    buffer[length] = 0;
    std::string path(buffer);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

bool fileExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Order: --library, WEBGET_LIBRARY, the build tree (../libwebchannel.so seen
// from build/tools/webget), next to the program, the installed layout
// relative to the program (bin/../lib), the configured install directory,
// and last the dynamic loader's own search.
bool loadLibrary(const Options& options, Library& library) {
    std::vector<std::string> candidates;
    bool explicitChoice = false;
    if (!options.library.empty()) {
        candidates.push_back(options.library);
        explicitChoice = true;
    } else if (const char* fromEnvironment = getenv("WEBGET_LIBRARY"); fromEnvironment != nullptr && *fromEnvironment) {
        candidates.push_back(fromEnvironment);
        explicitChoice = true;
    } else {
        std::string self = executableDirectory();
        if (!self.empty()) {
            candidates.push_back(self + "/../libwebchannel.so");
            candidates.push_back(self + "/libwebchannel.so");
            candidates.push_back(self + "/libwebchannel.so.1");
            candidates.push_back(self + "/../" WEBGET_INSTALL_LIBDIR "/libwebchannel.so.1");
        }
        candidates.push_back(WEBGET_INSTALL_FULL_LIBDIR "/libwebchannel.so.1");
    }
    std::string errors;
    for (const std::string& candidate : candidates) {
        if (!explicitChoice && !fileExists(candidate)) continue;
        void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = dlerror();
            errors += std::string("\n  ") + (why != nullptr ? why : candidate);
            continue;
        }
        library.handle = handle;
        library.path = candidate;
        break;
    }
    if (library.handle == nullptr && !explicitChoice) {
        // The loader's search path (LD_LIBRARY_PATH, ld.so.cache).
        library.handle = dlopen("libwebchannel.so.1", RTLD_NOW | RTLD_LOCAL);
        if (library.handle != nullptr) library.path = "libwebchannel.so.1";
        else if (const char* why = dlerror()) errors += std::string("\n  ") + why;
    }
    if (library.handle == nullptr) {
        complain("cannot load the library%s%s", errors.empty() ? " (not found; use --library PATH)" : ":",
                 errors.c_str());
        return false;
    }
    library.create = reinterpret_cast<VRAXSecureWebChannelCreateFn>(dlsym(library.handle, "VRAXSecureWebChannelCreate"));
    library.destroy =
        reinterpret_cast<VRAXSecureWebChannelDestroyFn>(dlsym(library.handle, "VRAXSecureWebChannelDestroy"));
    if (library.create == nullptr || library.destroy == nullptr) {
        complain("%s does not export the channel factory", library.path.c_str());
        dlclose(library.handle);
        library.handle = nullptr;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Signals: SIGINT and SIGTERM are blocked in every thread (the library's
// workers inherit the mask, so their socket waits never see EINTR) and taken
// by one watcher thread with sigwait. The first one asks the progress
// callback to cancel; a second one ends the program at once.

std::atomic<bool> gInterrupted{false};
std::atomic<bool> gWatcherStop{false};

void* signalWatcher(void*) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR2);
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        if (gWatcherStop.load()) return nullptr;
        if (signal == SIGUSR2) continue;
        if (gInterrupted.exchange(true)) {
            static const char kMessage[] = "\nwebget: interrupted again, quitting at once\n";
            ssize_t ignored = write(2, kMessage, sizeof kMessage - 1);
            (void)ignored;
            _exit(kExitInterrupted);
        }
        static const char kMessage[] = "\nwebget: cancelling the batch (interrupt again to quit at once)\n";
        ssize_t ignored = write(2, kMessage, sizeof kMessage - 1);
        (void)ignored;
    }
}

class SignalGuard {
public:
    SignalGuard() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &set, &m_previous);
        m_started = pthread_create(&m_thread, nullptr, signalWatcher, nullptr) == 0;
    }
    ~SignalGuard() {
        if (m_started) {
            gWatcherStop.store(true);
            pthread_kill(m_thread, SIGUSR2);
            pthread_join(m_thread, nullptr);
        }
        // A signal that arrived after the watcher left stays pending and is
        // delivered here: the batch is over, so its default action is right.
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;

private:
    pthread_t m_thread{};
    bool m_started = false;
    sigset_t m_previous{};
};

// ---------------------------------------------------------------------------
// Batch jobs

struct Job {
    std::string url;
    std::string target;
    long long size = 0;
    std::string digest;
    std::string algorithm;
    std::string origin;  // "manifest:line" or "argument N", for messages
};

std::string joinPath(const std::string& directory, const std::string& name) {
    if (directory.empty() || (!name.empty() && name[0] == '/')) return name;
    if (directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

// Last path component of a URL, without query or fragment.
std::string urlBasename(const std::string& url) {
    std::string rest = url;
    size_t scheme = rest.find("://");
    if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
    size_t cut = rest.find_first_of("?#");
    if (cut != std::string::npos) rest = rest.substr(0, cut);
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return "index.html";
    std::string path = rest.substr(slash);
    std::string name = path.substr(path.rfind('/') + 1);
    if (name.empty() || name == "." || name == "..") return "index.html";
    return name;
}

std::string algorithmForDigest(const std::string& digest) {
    switch (digest.size()) {
    case 32: return "md5";
    case 40: return "sha1";
    case 56: return "sha224";
    case 64: return "sha256";
    case 96: return "sha384";
    case 128: return "sha512";
    default: return std::string();
    }
}

bool isHex(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!isxdigit((unsigned char)c)) return false;
    return true;
}

// Returns -1 to go on, or an exit status.
int readManifest(const Options& options, std::vector<Job>& jobs) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (options.manifest != "-") {
        file.open(options.manifest);
        if (!file) {
            complain("cannot read the manifest %s: %s", options.manifest.c_str(), strerror(errno));
            return kExitUsage;
        }
        in = &file;
    }
    std::string line;
    int number = 0;
    const int kMaxLines = 10000000;
    while (number < kMaxLines && std::getline(*in, line)) {
        ++number;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; words.size() < 6 && fields >> word;) words.push_back(word);
        if (words.empty()) continue;
        std::string where = options.manifest + ":" + std::to_string(number);
        auto bad = [&](const std::string& why) {
            complain("%s: %s", where.c_str(), why.c_str());
            return (int)kExitUsage;
        };
        if (words.size() < 2) return bad("expected 'URL TARGET [SIZE [DIGEST [ALGORITHM]]]'");
        if (words.size() > 5) return bad("too many fields (a '#' starts a comment)");
        Job job;
        job.url = words[0];
        job.target = joinPath(options.directory, words[1]);
        job.origin = where;
        if (words.size() >= 3 && !parseInt(words[2], 0, LLONG_MAX, job.size))
            return bad("bad size '" + words[2] + "'");
        if (words.size() >= 4 && words[3] != "-") {
            if (!isHex(words[3])) return bad("bad digest '" + words[3] + "' (hexadecimal expected)");
            job.digest = words[3];
            job.algorithm = words.size() >= 5 ? words[4] : algorithmForDigest(job.digest);
            if (job.algorithm.empty()) return bad("cannot tell the digest's algorithm from its length; name it");
        } else if (words.size() >= 5) {
            return bad("an algorithm without a digest");
        }
        jobs.push_back(job);
    }
    if (in->bad()) {
        complain("error reading the manifest %s", options.manifest.c_str());
        return kExitUsage;
    }
    if (jobs.empty()) complain("%s lists no jobs", options.manifest.c_str());
    return -1;
}

int mkdirs(const std::string& directory) {
    if (directory.empty()) return 0;
    std::string path;
    size_t position = 0;
    for (int guard = 0; guard < 4096 && position != std::string::npos; ++guard) {
        position = directory.find('/', position + 1);
        path = directory.substr(0, position);
        if (!path.empty() && mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
    struct stat info;
    return stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Progress display

std::string humanBytes(double bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024.0 && unit < 4) {
        bytes /= 1024.0;
        ++unit;
    }
    char text[32];
    if (unit == 0) snprintf(text, sizeof text, "%.0f %s", bytes, kUnits[unit]);
    else snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
    return text;
}

std::string humanDuration(double seconds) {
    if (seconds < 0 || seconds > 359999) return "--:--";
    long s = (long)(seconds + 0.5);
    char text[32];
    if (s >= 3600) snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

using Clock = std::chrono::steady_clock;

struct BatchState {
    std::mutex lock;
    VRAXSecureWebChannel* channel = nullptr;
    const std::vector<Job>* jobs = nullptr;  // in addJob order: the library's job indexes
    std::vector<char> handedOut;
    int handedCount = 0;
    long long handedBytes = 0;
    int upToDate = 0;
    int refused = 0;
    std::set<int> blamed;        // job indexes the library named as failing
    long long knownTotal = 0;    // sizes from the manifest or the probes
    long long reportedTotal = 0; // largest total the library reported
    long long pendingDone = 0;   // bytes of pending files, from the last report carrying counts
    long long shownDone = 0;
    bool quiet = false;
    bool terminal = false;       // standard error is a terminal: live bar
    bool stdoutTerminal = false; // file lines go to the same terminal
    bool barVisible = false;
    Clock::time_point start;
    Clock::time_point lastDraw;
    bool drawnOnce = false;
    int widestInfo = 0;          // keeps the bar's width steady
    std::deque<std::pair<double, long long>> samples;  // (seconds, bytes) for the rate

    long long total() const { return knownTotal > reportedTotal ? knownTotal : reportedTotal; }
    int fileCount() const { return (int)jobs->size() + upToDate + refused; }
};

long long fileSize(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? (long long)info.st_size : -1;
}

int terminalColumns() {
    struct winsize size;
    if (ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
    return 80;
}

void clearBar(BatchState& state) {
    if (state.barVisible) {
        fputs("\r\033[K", stderr);
        fflush(stderr);
        state.barVisible = false;
    }
}

// Hands out every file the library has finished and verified; prints each.
// Caller holds state.lock.
void collectFinished(BatchState& state) {
    const size_t count = state.jobs->size();
    for (size_t guard = 0; guard <= count; ++guard) {
        int index = state.channel->getNextDownloadedFile();
        if (index < 0 || (size_t)index >= count) break;
        if (state.handedOut[index]) continue;
        state.handedOut[index] = 1;
        ++state.handedCount;
        const Job& job = (*state.jobs)[index];
        long long size = fileSize(job.target);
        state.handedBytes += size > 0 ? size : job.size;
        if (!state.quiet) {
            if (state.stdoutTerminal) clearBar(state);
            printf("downloaded %s\n", job.target.c_str());
        }
    }
    fflush(stdout);
}

double rateOf(BatchState& state, double now, long long done) {
    state.samples.emplace_back(now, done);
    // The rate over the last five seconds follows changes without jitter.
    while (state.samples.size() > 2 && now - state.samples.front().first > 5.0) state.samples.pop_front();
    double span = now - state.samples.front().first;
    long long bytes = done - state.samples.front().second;
    if (span >= 0.5 && bytes >= 0) return bytes / span;
    return now > 0.2 ? done / now : 0.0;
}

// Draws the progress; `final` forces a draw and ends the bar's line.
// Caller holds state.lock.
void drawProgress(BatchState& state, bool final) {
    if (state.quiet) return;
    Clock::time_point now = Clock::now();
    double sinceDraw = std::chrono::duration<double>(now - state.lastDraw).count();
    double interval = state.terminal ? 0.1 : 2.0;
    if (!final && state.drawnOnce && sinceDraw < interval) return;
    if (!final && !state.terminal && std::chrono::duration<double>(now - state.start).count() < interval) return;
    state.lastDraw = now;
    state.drawnOnce = true;

    double elapsed = std::chrono::duration<double>(now - state.start).count();
    long long total = state.total();
    long long done = state.shownDone;
    // The closing line shows the average over the whole batch.
    double rate = rateOf(state, elapsed, done);
    if (final) rate = elapsed > 0 ? done / elapsed : 0.0;
    int filesDone = state.handedCount + state.upToDate;
    int failed = (int)state.blamed.size() + state.refused;

    char percent[16] = "";
    std::string eta = "--:--";
    double fraction = 0;
    if (total > 0) {
        fraction = (double)done / (double)total;
        if (fraction > 1) fraction = 1;
        snprintf(percent, sizeof percent, "%5.1f%%", fraction * 100.0);
        if (rate > 1) eta = humanDuration((double)(total - done) / rate);
    }
    std::string amounts = humanBytes((double)done) + (total > 0 ? " / " + humanBytes((double)total) : std::string());
    std::string files = "files " + std::to_string(filesDone) + "/" + std::to_string(state.fileCount());
    if (failed > 0) files += ", " + std::to_string(failed) + " failed";

    if (state.terminal) {
        auto compose = [&](const std::string& doneText, const std::string& rateText, const std::string& etaText) {
            std::string text = std::string(" ") + percent + " " + doneText;
            if (total > 0) text += "/" + humanBytes((double)total);
            return text + " " + rateText + "/s ETA " + etaText + " " + files;
        };
        std::string info = compose(humanBytes((double)done), humanBytes(rate), eta);
        int columns = terminalColumns() - 1;
        // The bar keeps one width for the whole batch: room is left for
        // the widest numbers the line can show.
        if (state.widestInfo == 0)
            state.widestInfo = (int)compose(humanBytes(total > 0 ? (double)total : 1e12), "1023.9 MiB", "99:59").size();
        if ((int)info.size() > state.widestInfo) state.widestInfo = (int)info.size();
        int barWidth = 30;
        if (columns - state.widestInfo - 2 < barWidth) barWidth = columns - state.widestInfo - 2;
        std::string line;
        if (barWidth >= 8) {
            int filled = (int)(fraction * barWidth);
            line = "[" + std::string(filled, '#') + std::string(barWidth - filled, '.') + "]";
        }
        line += info;
        if ((int)line.size() > columns) line.resize(columns);
        fprintf(stderr, "\r\033[K%s", line.c_str());
        if (final) {
            fputc('\n', stderr);
            state.barVisible = false;
        } else {
            state.barVisible = true;
        }
        fflush(stderr);
    } else if (!final) {
        fprintf(stderr, "%s: %s%s%s, %s/s, ETA %s, %s\n", gProgram, percent, *percent ? " " : "", amounts.c_str(),
                humanBytes(rate).c_str(), eta.c_str(), files.c_str());
        fflush(stderr);
    }
}

// The library's progress callback. Runs on the workers, possibly several at
// once: everything below is under the state's lock.
void onProgress(bool& cancel, int finished, long long bytesDone, long long bytesTotal, int jobIndex, void* user) {
    (void)finished;  // counted by handing files out instead
    BatchState& state = *static_cast<BatchState*>(user);
    if (gInterrupted.load()) cancel = true;
    std::lock_guard<std::mutex> guard(state.lock);
    if (jobIndex >= 0 && (size_t)jobIndex < state.jobs->size()) state.blamed.insert(jobIndex);
    collectFinished(state);
    // Reports between the library's 256 KiB steps carry no byte counts.
    if (bytesDone != 0 || bytesTotal != 0) {
        if (bytesTotal > state.reportedTotal) state.reportedTotal = bytesTotal;
        state.pendingDone = bytesDone;
    }
    long long done = state.handedBytes + state.pendingDone;
    long long total = state.total();
    if (total > 0 && done > total) done = total;
    // A file finishing between the library's count and the hand-out is
    // briefly counted twice or not at all; the display never goes back.
    if (done > state.shownDone) state.shownDone = done;
    drawProgress(state, false);
}

// ---------------------------------------------------------------------------
// Channel set-up shared by all modes

struct ChannelHandle {
    Library& library;
    VRAXSecureWebChannel* channel;
    explicit ChannelHandle(Library& lib) : library(lib), channel(lib.create()) {}
    ~ChannelHandle() {
        if (channel != nullptr) library.destroy(channel);
    }
    ChannelHandle(const ChannelHandle&) = delete;
    ChannelHandle& operator=(const ChannelHandle&) = delete;
};

// Returns -1 to go on, or an exit status.
int configureChannel(VRAXSecureWebChannel* channel, const Options& options) {
    if (!options.logFile.empty()) channel->setLog(options.logFile.c_str());
    int result = channel->init(options.workers);
    if (result != wc::kOk) {
        complain("the channel could not be initialised: %s", describe(result).c_str());
        return kExitFailed;
    }
    if (options.httpProxyGiven || options.httpsProxyGiven) {
        result = channel->setProxy(options.httpProxyGiven ? options.httpProxy.c_str() : nullptr,
                                   options.httpsProxyGiven ? options.httpsProxy.c_str() : nullptr);
        if (result != wc::kOk) {
            complain("proxy not usable: %s", describe(result).c_str());
            return kExitUsage;
        }
    }
    if (options.userGiven) {
        size_t colon = options.user.find(':');
        channel->setParam(wc::kParamUser, options.user.substr(0, colon).c_str(), true);
        channel->setParam(wc::kParamPassword, options.user.substr(colon + 1).c_str(), true);
    }
    if (!options.timeout.empty()) channel->setParam(wc::kParamTimeout, options.timeout.c_str(), true);
    if (options.noCache) channel->setParam(wc::kParamNoCache, "1", true);
    if (options.cookieGiven) channel->setParam(wc::kParamCookie, options.cookie.c_str(), true);
    if (options.keepCookies) channel->setParam(wc::kParamCookieCapture, "1", true);
    if (options.unknownSize) channel->setParam(wc::kParamUnknownSize, "1", true);
    return -1;
}

// ---------------------------------------------------------------------------
// Modes

// Names the jobs that were not completed without being blamed, the first
// few of them: a batch that could not reach its server would list them all.
void listNotCompleted(const std::vector<Job>& jobs, const std::vector<int>& failed, const std::set<int>& blamed) {
    const int kShown = 10;
    int listed = 0, more = 0;
    for (int index : failed) {
        if (blamed.count(index) != 0) continue;
        if (listed == kShown) {
            ++more;
            continue;
        }
        ++listed;
        complain("not completed: %s -> %s", jobs[index].url.c_str(), jobs[index].target.c_str());
    }
    if (more > 0) complain("not completed: %d more", more);
}

int runBatch(VRAXSecureWebChannel* channel, const Options& options, std::vector<Job> wanted) {
    BatchState state;
    state.channel = channel;
    state.quiet = options.quiet;
    state.terminal = isatty(2) != 0;
    state.stdoutTerminal = isatty(1) != 0;
    state.start = Clock::now();

    if (options.directoryGiven && mkdirs(options.directory) != 0) {
        complain("cannot create the directory %s: %s", options.directory.c_str(), strerror(errno));
        return kExitFailed;
    }

    // The library knows a job by its URL: a second job with the same URL
    // would be merged into the first.
    std::unordered_set<std::string> urls, targets;
    for (const Job& job : wanted) {
        if (!urls.insert(job.url).second) {
            complain("%s: the URL %s is listed twice", job.origin.c_str(), job.url.c_str());
            return kExitUsage;
        }
        if (!targets.insert(job.target).second) {
            complain("%s: the target %s is listed twice", job.origin.c_str(), job.target.c_str());
            return kExitUsage;
        }
    }

    // Jobs the library accepts, in addJob order: its job indexes.
    std::vector<Job> jobs;
    jobs.reserve(wanted.size());
    state.jobs = &jobs;
    std::vector<std::string> refusals;
    size_t considered = 0;
    for (; considered < wanted.size() && !gInterrupted.load(); ++considered) {
        Job& job = wanted[considered];
        int result = channel->addJob(job.url.c_str(), job.target.c_str(), job.size,
                                     job.digest.empty() ? nullptr : job.digest.c_str(),
                                     job.algorithm.empty() ? nullptr : job.algorithm.c_str());
        if (result == wc::kAlreadyPresent) {
            ++state.upToDate;
            if (!options.quiet) printf("up to date %s\n", job.target.c_str());
            continue;
        }
        if (result < 0) {
            // Policy: a refused job is reported and the batch goes on with
            // the others; the exit status still says it failed.
            ++state.refused;
            std::string message = "error " + describe(result) + ": " + job.url + " -> " + job.target;
            if (job.size == 0 && !options.unknownSize) message += " (size probe failed)";
            complain("%s", message.c_str());
            refusals.push_back(message);
            continue;
        }
        if (job.size == 0 && !options.unknownSize) {
            // The probe leaves the announced length as the last response's.
            long long probed = 0;
            channel->httpResponse(&probed);
            if (probed > 0) job.size = probed;
        }
        state.knownTotal += job.size;
        jobs.push_back(job);
    }
    fflush(stdout);
    state.handedOut.assign(jobs.size(), 0);

    // The library verifies a file cut into byte ranges by its digest only:
    // without one it compares the file with the size of the piece that
    // finished last, which fails for every cut file. So a batch holding a
    // job without digest gives each file whole to one worker (the planning
    // of the unknown-size mode); the sizes probed above stay, and each file
    // is checked against its full size.
    bool anyWithoutDigest = false;
    for (const Job& job : jobs) anyWithoutDigest = anyWithoutDigest || job.digest.empty();
    if (anyWithoutDigest && !options.unknownSize) channel->setParam(wc::kParamUnknownSize, "1", true);

    int pending = 0;
    int code = wc::kOk;
    std::string libraryText;
    if (!jobs.empty() && !gInterrupted.load()) {
        channel->setHandler(onProgress, &state);
        pending = channel->httpMultiGet(true);
        channel->setHandler(nullptr, nullptr);
        char text[512] = {0};
        code = channel->getErrorCode(text, (int)sizeof text);
        libraryText = text;
        std::lock_guard<std::mutex> guard(state.lock);
        if (pending < 0) {
            // The batch did not run at all.
            code = pending;
            pending = (int)jobs.size();
        }
        collectFinished(state);
        if (pending == 0) state.shownDone = state.total();
        drawProgress(state, true);
    } else if (gInterrupted.load()) {
        code = wc::kCancelled;
    }

    double seconds = std::chrono::duration<double>(Clock::now() - state.start).count();
    std::vector<int> failed;
    for (size_t i = 0; i < jobs.size(); ++i)
        if (!state.handedOut[i]) failed.push_back((int)i);

    if (!failed.empty()) {
        if (code == wc::kOk) code = gInterrupted.load() ? wc::kCancelled : wc::kInvalidArgument;
        std::string extra = libraryText.empty() ? std::string() : " [" + libraryText + "]";
        // The job the library named first carries the code; every other job
        // not handed out was stopped with its worker, or never reached.
        int named = -1;
        for (int index : failed)
            if (state.blamed.count(index) != 0) {
                named = index;
                break;
            }
        if (named >= 0) {
            const Job& job = jobs[named];
            complain("error %s%s: %s -> %s", describe(code).c_str(), extra.c_str(), job.url.c_str(), job.target.c_str());
            for (int index : failed)
                if (index != named && state.blamed.count(index) != 0)
                    complain("failed: %s -> %s", jobs[index].url.c_str(), jobs[index].target.c_str());
            listNotCompleted(jobs, failed, state.blamed);
        } else {
            complain("error %s%s; %zu file(s) not completed:", describe(code).c_str(), extra.c_str(), failed.size());
            listNotCompleted(jobs, failed, state.blamed);
        }
    }

    // Jobs never offered to the library because of an interrupt.
    int notStarted = (int)(wanted.size() - considered);
    if (notStarted > 0) complain("interrupted: %d job(s) not started", notStarted);
    int downloaded = state.handedCount;
    int failures = (int)failed.size() + state.refused + notStarted;
    if (!options.quiet) {
        double rate = seconds > 0 ? state.handedBytes / seconds : 0;
        fprintf(stderr, "%s: %d downloaded, %d up to date, %d failed; %s in %.2f s (%s/s)%s\n", gProgram, downloaded,
                state.upToDate, failures, humanBytes((double)state.handedBytes).c_str(), seconds,
                humanBytes(rate).c_str(), failures == 0 ? "; all verified" : "");
    }
    // A cancel only stops transfers still in progress; when the interrupt
    // came too late to stop anything, the batch simply succeeded.
    if (failures == 0) return kExitOk;
    return gInterrupted.load() ? kExitInterrupted : kExitFailed;
}

int runGetToFile(VRAXSecureWebChannel* channel, const Options& options) {
    const std::string& url = options.urls[0];
    Clock::time_point start = Clock::now();
    int result = channel->httpGet(url.c_str(), options.output.c_str());
    if (result != wc::kOk) {
        complain("error %s: %s -> %s", describe(result).c_str(), url.c_str(), options.output.c_str());
        return kExitFailed;
    }
    if (!options.quiet) {
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        long long size = fileSize(options.output);
        fprintf(stderr, "%s: saved %s to %s in %.2f s\n", gProgram, humanBytes(size > 0 ? size : 0).c_str(),
                options.output.c_str(), seconds);
    }
    return kExitOk;
}

bool writeAll(const char* data, size_t length) {
    return fwrite(data, 1, length, stdout) == length && fflush(stdout) == 0;
}

int runGetToStdout(VRAXSecureWebChannel* channel, const Options& options) {
    const std::string& url = options.urls[0];
    int result = channel->httpGet(url.c_str());
    if (result != wc::kOk) {
        complain("error %s: %s", describe(result).c_str(), url.c_str());
        return kExitFailed;
    }
    long long announced = 0;
    const char* response = channel->httpResponse(&announced);
    if (response == nullptr) response = "";
    // The library hands the body out with the head's closing blank line in
    // front of it.
    if (strncmp(response, "\r\n\r\n", 4) == 0) response += 4;
    size_t length = strlen(response);
    if (!writeAll(response, length)) {
        complain("cannot write to standard output: %s", strerror(errno));
        return kExitFailed;
    }
    if (announced > (long long)length && !options.quiet)
        complain("note: printed the first %zu of %lld bytes (the in-memory GET keeps at most its first 4 KiB read); "
                 "use -o FILE for the whole body",
                 length, announced);
    return kExitOk;
}

int runPost(VRAXSecureWebChannel* channel, const Options& options) {
    const std::string& url = options.urls[0];
    std::string headerText;
    for (const std::string& header : options.headers) headerText += header + "\r\n";
    std::vector<char> headers(headerText.begin(), headerText.end());
    headers.push_back(0);
    std::vector<char> body(options.postData.begin(), options.postData.end());
    body.push_back(0);
    int result = channel->httpPost(url.c_str(), headerText.empty() ? nullptr : headers.data(), body.data(), true);
    long long ignored = 0;
    const char* answer = channel->httpResponse(&ignored);
    std::string text = answer != nullptr ? answer : "";
    std::string status = text.substr(0, text.find("\r\n"));
    if (result != wc::kOk) {
        complain("error %s: POST %s%s%s", describe(result).c_str(), url.c_str(), status.empty() ? "" : ": ",
                 status.c_str());
        return kExitFailed;
    }
    size_t separator = text.find("\r\n\r\n");
    std::string bodyText = separator == std::string::npos ? std::string() : text.substr(separator + 4);
    if (!options.quiet && !status.empty()) complain("%s", status.c_str());
    if (!writeAll(bodyText.data(), bodyText.size())) {
        complain("cannot write to standard output: %s", strerror(errno));
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    int status = parseCommandLine(argc, argv, options);
    if (status >= 0) return status;

    std::vector<Job> jobs;
    bool batch = options.output.empty() && !options.toStdout && !options.post;
    if (batch) {
        if (!options.manifest.empty()) {
            status = readManifest(options, jobs);
            if (status >= 0) return status;
        } else {
            if (!options.directoryGiven) options.directory = ".";
            for (size_t i = 0; i < options.urls.size(); ++i) {
                Job job;
                job.url = options.urls[i];
                job.target = joinPath(options.directory, urlBasename(job.url));
                job.origin = "argument " + std::to_string(i + 1);
                jobs.push_back(job);
            }
        }
    }

    Library library;
    if (!loadLibrary(options, library)) return kExitNoLibrary;

    // In a batch, signals are taken by the watcher from here on, before the
    // library starts any thread. Single requests keep the default action:
    // there is nothing to cancel cleanly.
    std::unique_ptr<SignalGuard> signals;
    if (batch) signals = std::make_unique<SignalGuard>();
    {
        ChannelHandle handle(library);
        if (handle.channel == nullptr) {
            complain("the library did not create a channel");
            return kExitFailed;
        }
        status = configureChannel(handle.channel, options);
        if (status < 0) {
            if (batch) status = jobs.empty() ? kExitOk : runBatch(handle.channel, options, jobs);
            else if (options.toStdout) status = runGetToStdout(handle.channel, options);
            else if (options.post) status = runPost(handle.channel, options);
            else status = runGetToFile(handle.channel, options);
        }
    }
    fflush(stdout);
    // The library stays loaded until exit: its threads and OpenSSL's exit
    // handlers may still refer to it.
    return status;
}
