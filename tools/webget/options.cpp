// The command line: the option table, --help made from it, and parsing.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "shard.h"
#include "webget.h"

#ifndef WEBGET_VERSION
#define WEBGET_VERSION "unknown"
#endif

namespace webget {
namespace {

// Limits of the numeric options.
constexpr long long kMaxWorkers = 64;
constexpr long long kMaxTimeoutSeconds = 86400 * 7;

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
    kOptContinue = 'c',
    kOptHelp = 'h',
    kOptVersion = 'V',
    kOptInsecure = 'k',
    kOptPost = 1000,
    kOptHttpProxy,
    kOptHttpsProxy,
    kOptLog,
    kOptNoCache,
    kOptCookie,
    kOptKeepCookies,
    kOptUnknownSize,
    kOptLibrary,
    kOptJson,
    kOptShard,
    kOptChecksums,
    kOptCaCert,
    kOptLocationTrusted,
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
     "size only. ALGORITHM defaults from the digest's length (md5, sha1, sha256, sha512). Relative targets are "
     "taken under -d DIR when given. FILE '-' reads standard input."},
    {"directory", kOptDirectory, "DIR",
     "Directory for the batch targets (created when missing). With URLs on the command line each goes to "
     "DIR/<last path component>; default '.'."},
    {"output", kOptOutput, "FILE",
     "Single GET of one URL into FILE. The body lands in FILE.part beside it, which replaces FILE once the GET "
     "is complete; a failed GET removes FILE.part and leaves FILE as it was. A FILE that is not a regular file "
     "(/dev/null, a FIFO) is written in place. With -c: continue FILE (see -c)."},
    {"stdout", kOptStdout, "-",
     "Single GET of one URL to standard output ('-O -'): the whole body, whatever its size, written once it "
     "is complete. It is kept until then in a temporary file in $TMPDIR (default /tmp), removed afterwards, "
     "also on failure or when a signal ends webget; that folder must have room for the whole body. '-O FILE' "
     "is the same as '-o FILE'."},
    {"post", kOptPost, "DATA",
     "POST DATA ('@FILE' reads it from FILE) to one URL and print the answer's body on standard output (the "
     "status line goes to standard error). The request asks the server to close the connection after its "
     "answer ('Connection: close'), so webget returns as soon as the answer is complete. A Connection header "
     "given with -H replaces it; the answer is then read until the server closes the connection or stays "
     "silent for the time-out (-T). TLS only on port 443."},
    {"header", kOptHeader, "'NAME: VALUE'",
     "Extra request header for --post; may be repeated. A Connection header replaces webget's 'Connection: close'. "
     "The lines go with every re-post after a redirect, to whichever server it leads."},
    {"jobs", kOptJobs, "N", "Worker threads for a batch, 1 to 64 (default 8)."},
    {"http-proxy", kOptHttpProxy, "URL",
     "Proxy for http URLs, e.g. http://user:password@127.0.0.1:3128 (it also serves https URLs unless "
     "--https-proxy is given). Credentials in the URL are sent as Basic proxy authentication. Requests "
     "through a proxy name the absolute URL ('GET http://host:port/path'); requests straight to a server name "
     "the path alone ('GET /path'), which every server understands."},
    {"https-proxy", kOptHttpsProxy, "URL", "Proxy for https URLs (reached with CONNECT), credentials as above."},
    {"user", kOptUser, "USER:PASSWORD",
     "Basic authentication with the server of the URL given (see --location-trusted)."},
    {"cookie", kOptCookie, "TEXT", "Send TEXT as the Cookie header to the server of the URL given."},
    {"keep-cookies", kOptKeepCookies, nullptr,
     "Keep the last Set-Cookie of a response and send it from then on, to the server of the URL given."},
    {"location-trusted", kOptLocationTrusted, nullptr,
     "Send the -u credentials and the cookie (--cookie, --keep-cookies) also to the other servers that redirects "
     "lead to. Without it they go only to the scheme, host and port of the URL given (in a batch, each job's URL "
     "as listed; the size probe's too): a request that a redirect took to another one goes without them, one "
     "that a redirect brings back carries them again. Either way the proxy credentials go to the proxy, -H lines "
     "go with every re-post of --post, and, unless -k is given, a redirect from https to http is refused "
     "(error -3034)."},
    {"no-cache", kOptNoCache, nullptr, "Send no-cache request headers (Cache-Control, Pragma, Expires)."},
    {"cacert", kOptCaCert, "PATH",
     "Verify HTTPS servers against the trust anchors in PATH (a PEM file of certificates, or a directory of "
     "certificates named by their subject hashes, as 'openssl rehash' makes it) instead of the system's store. "
     "Without -k every HTTPS server is verified: its certificate must chain to a trusted anchor, be valid now, "
     "and name the URL's host (or its IP address)."},
    {"insecure", kOptInsecure, nullptr,
     "Do not verify HTTPS servers' certificates: any certificate is accepted (the TLS connection is still "
     "encrypted, but the server may be anyone)."},
    {"timeout", kOptTimeout, "SECONDS", "Transfer time-out: bounds every connect and every wait (default 300)."},
    {"unknown-size", kOptUnknownSize, nullptr,
     "Do not ask for sizes before the batch: sizes come from the responses and whole files are dealt to the "
     "workers in turn (no splitting of large files)."},
    {"continue", kOptContinue, nullptr,
     "Continue what an earlier run left. Batches: every batch keeps a control record beside each TARGET.part "
     "while it is incomplete (TARGET.part.resume: the byte ranges on disk, updated at least every 4 MiB and "
     "every second); a run with -c fetches only the ranges it lacks and verifies the whole file, while a run "
     "without -c starts a TARGET.part over. Without a record, a TARGET.part shorter than its size is continued "
     "at its end, unless it has holes. An interrupt (Ctrl-C, SIGTERM) records the state before webget exits. "
     "With -o FILE: continues FILE.part when an interrupted -o left one, else FILE itself, by its record or at "
     "its end. A FILE as long as the server's file is taken as complete and left alone; a FILE longer than the "
     "server's, or one with holes and no record, cannot be continued: webget says so and fetches the file "
     "again whole into FILE.part. A server that ignores ranges sends the whole file, which is then written "
     "again from its first byte."},
    {"log", kOptLog, "FILE", "Write the library's log to FILE."},
    {"library", kOptLibrary, "PATH",
     "Load the library from PATH (also: environment variable WEBGET_LIBRARY). Default: ../libwebchannel.so "
     "or libwebchannel.so next to the program, then the installed library."},
    {"quiet", kOptQuiet, nullptr, "No progress, no file list, no summary: only errors."},
    {"json", kOptJson, nullptr,
     "Batches: print the batch's account as one JSON object on standard output at the end, and nothing else "
     "there (the file lines go to standard error): \"totals\" (files, downloaded, up_to_date, failures, bytes "
     "downloaded, seconds) and \"jobs\", one entry per listed job in its order (url, target, size, algorithm or "
     "null, verified, result: the library's code, 0 for a verified download, 3001 for a target skipped as "
     "already holding its digest; skipped). The exit status is unchanged."},
    {"shard", kOptShard, "I/N",
     "Batches: take share I of N (0 <= I < N) of the jobs, so that N processes given the same jobs each take "
     "a different share and together all of them. When every job has a size in the manifest, the shares are "
     "balanced by bytes (jobs largest first, ties by target, each to the share with the fewest bytes so far, "
     "ties to the lowest I: no share is further than one largest file from the mean); otherwise a job's share "
     "is the FNV-1a 64-bit hash of its target as listed, modulo N. A share may be empty."},
    {"checksums", kOptChecksums, "FILE",
     "Batches: digests from FILE in the format of sha256sum and its kin ('HEX  NAME' or 'HEX *NAME', '#' "
     "comments, blank lines); may be repeated. NAME is matched with each job's target as listed (relative to "
     "-d DIR), or with its last path component when no other job has the same. A job without a digest takes "
     "the file's, the algorithm following from its length (32 hex digits md5, 40 sha1, 56 sha224, 64 sha256, "
     "96 sha384, 128 sha512). A digest of the same algorithm that disagrees with one already known, and a "
     "malformed line, are usage errors found before anything is downloaded."},
    {"help", kOptHelp, nullptr, "Show this help and exit."},
    {"version", kOptVersion, nullptr, "Show the version and exit."},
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
            "  %1$s [OPTIONS] -O - URL                single GET to standard output\n"
            "  %1$s [OPTIONS] --post DATA [-H 'N: V']... URL   POST, print the answer\n"
            "\n"
            "Batches run on worker threads; large files are cut into byte ranges shared by the\n"
            "workers, and every finished file is verified by its digest or its size. A file\n"
            "lands in TARGET.part while it is in progress and replaces TARGET only once it is\n"
            "complete and verified: a failed or interrupted run leaves an existing TARGET as\n"
            "it was, and -c continues the TARGET.part. Each finished file is printed on\n"
            "standard output ('downloaded TARGET'; on standard error with --json); a target\n"
            "that already holds the expected digest is skipped ('up to date TARGET'). A job\n"
            "the library refuses (no size from the server, target not writable) is reported\n"
            "and the batch goes on without it. Progress goes to standard error: a live bar on\n"
            "a terminal, a plain line every 2 s otherwise. Ctrl-C cancels the batch cleanly\n"
            "(twice: at once).\n"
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
            "Each failure is one line on standard error with the library's result code and its\n"
            "cause, e.g. 'webget: error -3052: http://host/f.bin: HTTP 404 Not Found' or\n"
            "'webget: error -3022: 127.0.0.1:1: connection refused (size probe failed)'.\n"
            "\n"
            "Exit status:\n"
            "  0    success: every file downloaded and verified (or already up to date), or\n"
            "       the single GET or POST done\n"
            "  1    some job failed: a transfer, a refused job, or a file that did not verify\n"
            "  2    usage or set-up error: command line, manifest, target directory, library not\n"
            "       loadable, channel not usable\n"
            "  130  interrupted by Ctrl-C or SIGTERM\n");
}


// Reports a usage error; the exit status for it.
int usage(const char* format, const std::string& what) {
    fprintf(stderr, "%s: ", gProgram);
    fprintf(stderr, format, what.c_str());
    fprintf(stderr, "\nTry '%s --help'.\n", gProgram);
    return (int)kExitUsage;
}

// getopt's tables, made from the one option table.
struct GetoptTables {
    std::vector<option> longOptions;
    std::string shortOptions;  // getopt permutes: URLs may stand between options
};

GetoptTables getoptTables() {
    GetoptTables tables;
    for (const OptionDoc& doc : kOptions) {
        tables.longOptions.push_back(
            {doc.longName, doc.argument != nullptr ? required_argument : no_argument, nullptr, doc.id});
        if (doc.id < 256) {
            tables.shortOptions += (char)doc.id;
            if (doc.argument != nullptr) tables.shortOptions += ':';
        }
    }
    tables.longOptions.push_back({nullptr, 0, nullptr, 0});
    return tables;
}

int takePostData(const std::string& value, Options& options) {
    options.post = true;
    if (!value.empty() && value[0] == '@') {
        if (!readWholeFile(value.substr(1), options.postData))
            return usage("cannot read the POST data from '%s'", value.substr(1));
    } else {
        options.postData = value;
    }
    if (options.postData.find('\0') != std::string::npos)
        return usage("%s: POST data cannot contain NUL bytes", value);
    return -1;
}

int takeTrustAnchors(const std::string& path, Options& options) {
    if (access(path.c_str(), R_OK) != 0) return usage("cannot read the trust anchors in '%s'", path);
    options.caCert = path;
    return -1;
}

// An option getopt did not accept: unknown, or missing its argument.
int refuseOption(char** argv) {
    // getopt puts the option's id in optopt when its argument is missing,
    // and the character of an unknown short option; an unknown long option
    // leaves 0.
    for (const OptionDoc& doc : kOptions)
        if (optopt != 0 && doc.id == optopt && doc.argument != nullptr)
            return usage("option '%s' needs an argument", std::string("--") + doc.longName);
    std::string what = optopt != 0 ? std::string("-") + (char)optopt : std::string(argv[optind - 1]);
    return usage("unknown option '%s'", what);
}

// Takes one option into `options`. Returns -1 to go on, or an exit status.
int takeOption(int id, const std::string& value, Options& options, char** argv) {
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
    case kOptPost: return takePostData(value, options);
    case kOptHeader:
        if (value.find(':') == std::string::npos || value.find_first_of("\r\n") != std::string::npos ||
            value[0] == ':')
            return usage("bad header '%s' (expected 'Name: value' on one line)", value);
        options.headers.push_back(value);
        break;
    case kOptJobs:
        if (!parseInt(value, 1, kMaxWorkers, number)) return usage("bad worker count '%s' (1 to 64)", value);
        options.workers = (unsigned)number;
        break;
    case kOptTimeout:
        if (!parseInt(value, 1, kMaxTimeoutSeconds, number))
            return usage("bad time-out '%s' (seconds, at least 1)", value);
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
    case kOptLocationTrusted: options.locationTrusted = true; break;
    case kOptNoCache: options.noCache = true; break;
    case kOptUnknownSize: options.unknownSize = true; break;
    case kOptInsecure: options.insecure = true; break;
    case kOptCaCert: return takeTrustAnchors(value, options);
    case kOptLog: options.logFile = value; break;
    case kOptLibrary: options.library = value; break;
    case kOptQuiet: options.quiet = true; break;
    case kOptJson: options.json = true; break;
    case kOptContinue: options.resume = true; break;
    case kOptChecksums: options.checksumFiles.push_back(value); break;
    case kOptShard:
        if (!parseShard(value, options.shardIndex, options.shardCount))
            return usage("bad share '%s' (expected I/N with 0 <= I < N)", value);
        break;
    case kOptHelp: printHelp(stdout); return kExitOk;
    case kOptVersion: printf("%s %s\n", gProgram, WEBGET_VERSION); return kExitOk;
    default: return refuseOption(argv);
    }
    return -1;
}

// The options must name one mode, with what it needs and nothing it ignores.
int checkModes(const Options& options) {
    int modes = (!options.manifest.empty() ? 1 : 0) + (!options.output.empty() ? 1 : 0) + (options.toStdout ? 1 : 0) +
                (options.post ? 1 : 0);
    if (modes > 1) return usage("%s", "choose one of -i, -o, -O and --post");
    if (!options.manifest.empty() && !options.urls.empty())
        return usage("%s", "-i takes the URLs from the manifest; no URL arguments with it");
    if ((!options.output.empty() || options.toStdout || options.post) && options.urls.size() != 1)
        return usage("%s", "-o, -O and --post take exactly one URL");
    if (modes == 0 && options.urls.empty()) return usage("%s", "nothing to do: give URLs or -i MANIFEST");
    if (!options.headers.empty() && !options.post) return usage("%s", "-H only applies to --post");
    const bool single = !options.output.empty() || options.toStdout || options.post;
    if (options.directoryGiven && single) return usage("%s", "-d only applies to batches");
    if (options.json && single) return usage("%s", "--json only applies to batches");
    if (options.shardCount > 1 && single) return usage("%s", "--shard only applies to batches");
    if (!options.checksumFiles.empty() && single) return usage("%s", "--checksums only applies to batches");
    if (options.insecure && !options.caCert.empty()) return usage("%s", "--cacert and -k exclude each other");
    if (options.resume && (options.toStdout || options.post)) return usage("%s", "-c only applies to batches and -o");
    if (options.resume && options.unknownSize && !options.output.empty())
        return usage("%s", "-c -o continues by the file's size: not with --unknown-size");
    return -1;
}

}  // namespace

bool readWholeFile(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    content = buffer.str();
    return !in.bad();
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

int parseCommandLine(int argc, char** argv, Options& options) {
    GetoptTables tables = getoptTables();
    opterr = 0;
    // getopt returns once per option letter, so the characters of the
    // command line bound its calls.
    size_t bound = 1;
    for (int i = 0; i < argc; ++i) bound += strlen(argv[i]) + 1;
    for (size_t guard = 0; guard < bound; ++guard) {
        int index = -1;
        int id = getopt_long(argc, argv, tables.shortOptions.c_str(), tables.longOptions.data(), &index);
        if (id == -1) break;
        int status = takeOption(id, optarg != nullptr ? optarg : "", options, argv);
        if (status >= 0) return status;
    }
    for (int i = optind; i < argc; ++i) options.urls.push_back(argv[i]);
    return checkModes(options);
}

}  // namespace webget
