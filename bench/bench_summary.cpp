// Summary of a benchmark run: reads every Google Benchmark JSON file in the
// results directory, takes for each case the median CPU time over its
// repetitions (per operation, using the "per_iter" counter), sets our figure
// beside its reference and its target, prints one table on standard output
// and writes the same rows to summary.json in that directory, and the scale
// curves (cases named "scale/<group>/<variant>/<N>") to scale.dat there.
//
// Ratios are given in the sense of their target: "speed" is the reference's
// time over ours (higher is better), "time" is ours over the reference's
// (lower is better).
//
// Usage: krel_bench_summary <results-dir>
#include "bench_rows.h"
#include "json_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct result {
    std::vector<double> per_op_ns;                  // one per repetition
    std::vector<double> wall_ns;                    // in-turn cases: monotonic, per repetition
    std::string timed_in;                           // the in-turn case that timed it, if any
    std::map<std::string, std::vector<double>> ctr; // counters per repetition
    // Once set it is not cleared by a later good repetition, and has_time then treats the case as
    // having no figure.
    std::string error;
};

// Takes a copy because it sorts: the caller's vector has to keep its repetition order for the
// pairing in evaluate. An even count gives the mean of the middle two, so {4, 1, 3, 2} gives 2.5.
// Empty input gives NAN, which fmt_time prints as "-".
double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Converts by the time unit the JSON names, so 0.5 "us" becomes 500. A unit other than "us", "ms"
// and "s" is taken as nanoseconds already.
double to_ns(double t, const std::string &unit) {
    if (unit == "us") return t * 1e3;
    if (unit == "ms") return t * 1e6;
    if (unit == "s") return t * 1e9;
    return t;
}

// A file that cannot be opened comes back as an empty string, with no separate error; it is left
// to the parse in load to deal with that.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A case's name without the "/iterations:N" part that fixed iteration
// numbers add.
std::string case_name(std::string name) {
    // Only that one part is cut out and whatever follows stays:
    // "cores/ours/iterations:5/real_time/threads:8" becomes "cores/ours/real_time/threads:8", the
    // form kRows uses. The search for the end starts one past the part's own slash, or it would
    // find that slash again.
    size_t at = name.find("/iterations:");
    if (at != std::string::npos) {
        size_t end = name.find('/', at + 1);
        name.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return name;
}

constexpr const char *kTimedInTurn = "ns_per_op:";
constexpr const char *kWallInTurn = "wall_ns_per_op:";

void load(const std::string &path, std::map<std::string, result> *out, std::string *context) {
    json_value doc;
    std::string err;
    if (!json_parse(read_file(path), &doc, &err)) {
        fprintf(stderr, "krel_bench_summary: %s: %s\n", path.c_str(), err.c_str());
        return;
    }
    if (const json_value *ctx = doc.get("context"); ctx != nullptr && context->empty()) {
        char buf[160];
        snprintf(buf, sizeof buf, "%s: %.0f CPUs at %.0f MHz", ctx->str("host_name", "?").c_str(),
                 ctx->num("num_cpus", 0), ctx->num("mhz_per_cpu", 0));
        *context = buf;
        if (const json_value *la = ctx->get("load_avg"); la != nullptr && !la->items.empty()) {
            snprintf(buf, sizeof buf, ", load average %.2f", la->items[0].number);
            *context += buf;
        }
    }
    const json_value *list = doc.get("benchmarks");
    if (list == nullptr) return;
    for (const json_value &b : list->items) {
        if (b.str("run_type", "iteration") != "iteration") continue;
        std::string name = case_name(b.str("run_name", b.str("name", "")));
        result &r = (*out)[name];
        if (const json_value *e = b.get("error_occurred"); e != nullptr && e->boolean) {
            r.error = b.str("error_message", "error");
            continue;
        }
        double per_iter = b.num("per_iter", 1);
        if (per_iter <= 0) per_iter = 1;
        // A family that runs on several threads at once measures the wall
        // time per operation of the whole process itself: CPU time per
        // thread would hide what the threads wait for.
        if (const json_value *w = b.get("wall_ns_per_op"); w != nullptr)
            r.per_op_ns.push_back(w->number);
        else
            r.per_op_ns.push_back(to_ns(b.num("cpu_time", NAN), b.str("time_unit", "ns")) /
                                  per_iter);
        for (size_t i = 0; i < b.keys.size(); i++) {
            if (b.items[i].kind != json_value::NUMBER) continue;
            r.ctr[b.keys[i]].push_back(b.items[i].number);
            // A case that times several contenders in turn, each exactly
            // around its operation, reports each one's CPU time per
            // operation under "ns_per_op:<case name of the contender>".
            if (b.keys[i].rfind(kTimedInTurn, 0) == 0) {
                result &contender = (*out)[b.keys[i].substr(std::strlen(kTimedInTurn))];
                contender.per_op_ns.push_back(b.items[i].number);
                contender.timed_in = name;
            } else if (b.keys[i].rfind(kWallInTurn, 0) == 0) {
                (*out)[b.keys[i].substr(std::strlen(kWallInTurn))].wall_ns.push_back(
                    b.items[i].number);
            }
        }
    }
}

// Picks the unit by size: 999 gives "999.0 ns" and 1500 gives "1.50 us". Milliseconds are the
// largest unit, so two seconds read "2000.00 ms".
std::string fmt_time(double ns) {
    char buf[32];
    // Has to come first: comparisons with NaN are false, so a missing figure would otherwise fall
    // through to the millisecond branch.
    if (std::isnan(ns)) return "-";
    if (ns < 1e3)
        snprintf(buf, sizeof buf, "%.1f ns", ns);
    else if (ns < 1e6)
        snprintf(buf, sizeof buf, "%.2f us", ns / 1e3);
    else
        snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
    return buf;
}

// printf into a string, for short table cells: text beyond 47 characters is cut off. The attribute
// makes the compiler check the arguments against the format as it does for printf.
__attribute__((format(printf, 1, 2))) std::string fmt(const char *f, ...) {
    char buf[48];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

struct line {
    std::string family, label, ours, ref, ratio, wall = "-", target, verdict;
};

// Why a case has no figure: its error, or that it never ran.
std::string absence(const std::map<std::string, result> &res, const std::string &name) {
    auto it = res.find(name);
    if (it == res.end()) return "not run: " + name;
    if (!it->second.error.empty()) return it->second.error;
    return "no data: " + name;
}

bool has_time(const std::map<std::string, result> &res, const std::string &name) {
    auto it = res.find(name);
    return it != res.end() && it->second.error.empty() && !it->second.per_op_ns.empty();
}

// "p50 / p99 us" of a timer case's lateness counters, or empty when it has
// none.
std::string lateness(const std::map<std::string, result> &res, const std::string &name) {
    auto it = res.find(name);
    if (!has_time(res, name) || it->second.ctr.count("late_p50_us") == 0 ||
        it->second.ctr.count("late_p99_us") == 0)
        return "";
    return fmt("%.0f / %.0f us", median(it->second.ctr.at("late_p50_us")),
               median(it->second.ctr.at("late_p99_us")));
}

// Fills in the rest of a line whose label and ratio evaluate has already set. The two percentile
// pairs are shown side by side without a ratio, so the ratio column keeps its "-".
line evaluate_lateness(const row &r, const std::map<std::string, result> &res, line l) {
    l.target = "report";
    const std::string o = lateness(res, r.ours), f = lateness(res, r.ref);
    l.ours = o.empty() ? "-" : o;
    l.ref = (f.empty() ? "-" : f) + " " + r.ref_name;
    // If both sides lack the counters, the message is about ours.
    l.verdict = o.empty() ? absence(res, r.ours) : f.empty() ? absence(res, r.ref) : "report";
    return l;
}

// (ours - ref) / base of each repetition, for three contenders timed in
// turn in one case; empty when they were not.
std::vector<double> shares(const std::vector<double> &ours, const std::vector<double> &ref,
                           const std::vector<double> &base) {
    std::vector<double> out;
    if (ours.size() != ref.size() || ours.size() != base.size()) return out;
    for (size_t i = 0; i < ours.size(); i++)
        out.push_back((ours[i] - ref[i]) / base[i]);
    return out;
}

// Our own work as a share of a third contender's time: the median over
// repetitions, with the spread (lowest to highest) beside it.
line evaluate_share(const row &r, const std::map<std::string, result> &res, line l) {
    l.target = fmt("share <= %.3f", r.target);
    for (const std::string &name : {r.ours, r.ref, r.base})
        if (!has_time(res, name)) {
            l.ours = "-";
            l.verdict = absence(res, name);
            return l;
        }
    const result &o = res.at(r.ours), &f = res.at(r.ref), &b = res.at(r.base);
    l.ours = fmt_time(median(o.per_op_ns));
    l.ref = fmt_time(median(f.per_op_ns)) + " " + r.ref_name + " " +
            fmt_time(median(b.per_op_ns));
    std::vector<double> cpu = shares(o.per_op_ns, f.per_op_ns, b.per_op_ns);
    if (o.timed_in.empty() || o.timed_in != f.timed_in || o.timed_in != b.timed_in ||
        cpu.empty()) {
        l.verdict = "not timed in turn: " + r.ours;
        return l;
    }
    const auto [lo, hi] = std::minmax_element(cpu.begin(), cpu.end());
    const double share = median(cpu);
    l.ratio = fmt("%.4f share (%.4f to %.4f)", share, *lo, *hi);
    if (const double w = median(shares(o.wall_ns, f.wall_ns, b.wall_ns)); !std::isnan(w))
        l.wall = fmt("%.4f", w);
    l.verdict = share <= r.target ? "pass" : "short";
    return l;
}

line evaluate(const row &r, const std::map<std::string, result> &res) {
    line l;
    l.family = r.family;
    l.label = r.family + " " + r.label;
    l.ref = r.ref_name;
    l.ratio = "-";
    if (r.kind == COUNT_ZERO || r.kind == COUNT_INFO || r.kind == COUNT_MAX) {
        l.target = r.kind == COUNT_ZERO ? "0" : r.kind == COUNT_MAX ? fmt("<= %g", r.target) : "report";
        auto it = res.find(r.ours);
        if (!has_time(res, r.ours) || it->second.ctr.count(r.counter) == 0) {
            l.ours = "-";
            l.verdict = absence(res, r.ours);
            return l;
        }
        double v = median(it->second.ctr.at(r.counter));
        l.ours = v == std::floor(v) ? fmt("%.0f", v) : fmt("%.4f", v);
        const bool met = r.kind == COUNT_MAX ? v <= r.target : v == 0;
        l.verdict = r.kind == COUNT_INFO ? "report" : met ? "pass" : "short";
        return l;
    }
    if (r.kind == LATE_INFO) return evaluate_lateness(r, res, l);
    if (r.kind == SHARE_MAX) return evaluate_share(r, res, l);
    const bool speed = r.kind == SPEED_MIN || r.kind == SPEED_ABOVE || r.kind == SPEED_INFO;
    l.target = r.kind == SPEED_MIN     ? fmt("speed >= %.2f", r.target)
               : r.kind == SPEED_ABOVE ? fmt("speed > %.2f", r.target)
               : r.kind == TIME_MAX    ? fmt("time <= %.2f", r.target)
                                       : "report";
    const bool ours_ok = has_time(res, r.ours), ref_ok = has_time(res, r.ref);
    double o = ours_ok ? median(res.at(r.ours).per_op_ns) : NAN;
    double f = ref_ok ? median(res.at(r.ref).per_op_ns) : NAN;
    l.ours = fmt_time(o);
    l.ref = fmt_time(f) + " " + r.ref_name;
    if (!ours_ok || !ref_ok) {
        l.verdict = !ref_ok ? absence(res, r.ref) : absence(res, r.ours);
        return l;
    }
    double ratio = speed ? f / o : o / f;
    // Two contenders timed in turn in one case are compared repetition by
    // repetition: the machine's speed drifts between repetitions, not
    // within one. The monotonic clock's ratio is printed beside the CPU
    // clock's, which gives the verdict.
    const result &ro = res.at(r.ours), &rf = res.at(r.ref);
    if (!ro.timed_in.empty() && ro.timed_in == rf.timed_in) {
        auto paired = [speed](const std::vector<double> &a, const std::vector<double> &b) {
            std::vector<double> ratios;
            for (size_t i = 0; i < a.size() && a.size() == b.size(); i++)
                ratios.push_back(speed ? b[i] / a[i] : a[i] / b[i]);
            return median(ratios);
        };
        if (ro.per_op_ns.size() == rf.per_op_ns.size()) ratio = paired(ro.per_op_ns, rf.per_op_ns);
        if (const double w = paired(ro.wall_ns, rf.wall_ns); !std::isnan(w))
            l.wall = fmt("%.3f", w);
    }
    l.ratio = fmt("%.3f", ratio) + (speed ? " speed" : " time");
    bool pass = r.kind == SPEED_MIN     ? ratio >= r.target
                : r.kind == SPEED_ABOVE ? ratio > r.target
                : r.kind == TIME_MAX    ? ratio <= r.target
                                        : true;
    l.verdict = (r.kind == SPEED_INFO || r.kind == TIME_INFO) ? "report" : pass ? "pass" : "short";
    return l;
}

// Escapes quotes and backslashes for a JSON string and drops control characters instead of
// escaping them, so a line break in an error message disappears.
std::string json_escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        // The cast matters where char is signed: bytes of 0x80 and up would be negative there and
        // UTF-8 text would be dropped.
        if (static_cast<unsigned char>(c) >= 0x20) out.push_back(c);
    }
    return out;
}

// A scale case is named "scale/<group>/<variant>/<N>": the cost per
// operation of one group (an INIT request, a stored packet) against the
// number N of peers or packets, for ours and each reference. Every such case
// with a figure goes to scale.dat in the results directory, one line
// "<group> <variant> <N> <median ns>", sorted by group, variant and N, for
// the plotting script; cases of other names are not concerned.
bool scale_name(const std::string &name, std::string *group, std::string *variant, long *n) {
    // Worked through for "scale/init/ours/1000": the group starts at 6, a = 10, b = 15 and the
    // count is "1000". The outputs mean something only when the function returns true.
    if (name.rfind("scale/", 0) != 0) return false;
    const size_t a = name.find('/', 6);
    const size_t b = a == std::string::npos ? a : name.find('/', a + 1);
    // Exactly four parts are accepted, so "scale/init/ours/1000/real_time" is refused. A missing
    // second slash leaves b at npos as well, so one test covers both.
    if (b == std::string::npos || name.find('/', b + 1) != std::string::npos) return false;
    const std::string count = name.substr(b + 1);
    // Digits only, so std::stol has a number to read and takes no sign. The empty check is needed
    // because find_first_not_of finds nothing wrong with an empty string.
    if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos) return false;
    *group = name.substr(6, a - 6);
    *variant = name.substr(a + 1, b - a - 1);
    *n = std::stol(count);
    return !group->empty() && !variant->empty();
}

size_t write_scale_data(const std::string &path, const std::map<std::string, result> &res) {
    std::map<std::string, std::map<long, double>> curves; // "group variant" -> N -> ns
    for (const auto &[name, r] : res) {
        std::string group, variant;
        long n = 0;
        if (!scale_name(name, &group, &variant, &n) || !has_time(res, name)) continue;
        curves[group + " " + variant][n] = median(r.per_op_ns);
    }
    std::ofstream out(path);
    size_t points = 0;
    for (const auto &[curve, values] : curves)
        for (const auto &[n, ns] : values) {
            out << curve << " " << n << " " << fmt("%.1f", ns) << "\n";
            points++;
        }
    return points;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: krel_bench_summary <results-dir>\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::map<std::string, result> res;
    std::string context;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0 && n != "summary.json")
                load(dir + "/" + n, &res, &context);
        }
        closedir(d);
    } else {
        fprintf(stderr, "krel_bench_summary: cannot open %s\n", dir.c_str());
        return 2;
    }

    std::vector<line> lines;
    for (const row &r : bench_rows())
        lines.push_back(evaluate(r, res));
    size_t w[6] = {13, 4, 9, 5, 4, 6};
    for (const line &l : lines) {
        w[0] = std::max(w[0], l.label.size());
        w[1] = std::max(w[1], l.ours.size());
        w[2] = std::max(w[2], l.ref.size());
        w[3] = std::max(w[3], l.ratio.size());
        w[4] = std::max(w[4], l.wall.size());
        w[5] = std::max(w[5], l.target.size());
    }
    auto print = [&](const line &l) {
        printf("%-*s  %*s  %-*s  %*s  %*s  %-*s  %s\n", static_cast<int>(w[0]), l.label.c_str(),
               static_cast<int>(w[1]), l.ours.c_str(), static_cast<int>(w[2]), l.ref.c_str(),
               static_cast<int>(w[3]), l.ratio.c_str(), static_cast<int>(w[4]), l.wall.c_str(),
               static_cast<int>(w[5]), l.target.c_str(), l.verdict.c_str());
    };
    printf("krel benchmarks (median CPU time per operation%s%s)\n", context.empty() ? "" : "; ",
           context.c_str());
    print({"", "family / case", "ours", "reference", "ratio", "wall", "target", "result"});
    size_t pass = 0, shortfall = 0, other = 0;
    for (const line &l : lines) {
        print(l);
        if (l.verdict == "pass")
            pass++;
        else if (l.verdict == "short")
            shortfall++;
        else if (l.verdict != "report")
            other++;
    }
    printf("%zu pass, %zu short, %zu without a result\n", pass, shortfall, other);

    std::ofstream js(dir + "/summary.json");
    js << "{\n  \"context\": \"" << json_escape(context) << "\",\n  \"rows\": [\n";
    for (size_t i = 0; i < lines.size(); i++) {
        const line &l = lines[i];
        js << "    {\"family\": \"" << json_escape(l.family) << "\", \"case\": \""
           << json_escape(l.label) << "\", \"ours\": \""
           << json_escape(l.ours) << "\", \"reference\": \"" << json_escape(l.ref)
           << "\", \"ratio\": \"" << json_escape(l.ratio) << "\", \"wall\": \""
           << json_escape(l.wall) << "\", \"target\": \""
           << json_escape(l.target) << "\", \"result\": \"" << json_escape(l.verdict) << "\"}"
           << (i + 1 < lines.size() ? ",\n" : "\n");
    }
    js << "  ]\n}\n";
    write_scale_data(dir + "/scale.dat", res);
    return 0;
}
