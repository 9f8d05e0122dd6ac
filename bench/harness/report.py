"""The run's report: a Markdown table of medians with the ratio of each of
our variants to each peer, the invocations, and PNG plots."""
import os
import platform

from .scenarios import median, percentile


def _rows(results, sizes):
    """(label, better, {watcher: value}) for every figure."""
    rows = []
    for size in sizes:
        rows.append((f"setup, {size // 1000}k folders (ms)", "lower",
                     {w: _scaled(median(v.get(str(size), [])), 1000)
                      for w, v in results["setup"].items()}))
    for size in sizes:
        rows.append((f"RSS after setup, {size // 1000}k folders (MiB)", "lower",
                     {w: _scaled(median(v.get(str(size), [])), 1 / 1024)
                      for w, v in results["rss"].items()}))
    busy = f", busy ({results.get('busy_rate', 0):,} files/s elsewhere)"
    for suffix, condition in (("", ""), ("_busy", busy)):
        trials = results.get("latency" + suffix, {})
        latency = {w: [x for x in v if x is not None] for w, v in trials.items()}
        rows.append((f"latency, median{condition} (ms)", "lower",
                     {w: _scaled(median(v), 1000) for w, v in latency.items()}))
        rows.append((f"latency, p99{condition} (ms)", "lower",
                     {w: _scaled(percentile(v, 0.99), 1000) if v else None
                      for w, v in latency.items()}))
        rows.append((f"latency, trials unanswered in 3 s{condition}", "lower",
                     {w: sum(x is None for x in v) if v else None for w, v in trials.items()}))
    for suffix, condition in (("", ""), ("_busy", busy)):
        bursts = results.get("burst" + suffix, {})
        rows.append((f"burst of 100k files in 1k folders: CPU{condition} (ms)", "lower",
                     {w: _scaled(median([b["cpu_s"] for b in v]), 1000)
                      for w, v in bursts.items()}))
        rows.append((f"burst: folders reported / touched{condition} (%)", "higher",
                     {w: _scaled(median([b["reported"] / b["touched"] for b in v]), 100)
                      for w, v in bursts.items()}))
    rows.append(("CPU on 100k changes beside the tree / on 100k inside it (%)", "lower",
                 {w: _scaled(median([o["outside_cpu_s"] / o["inside_cpu_s"] for o in v
                                     if o["inside_cpu_s"]]), 100)
                  for w, v in results.get("outside", {}).items()}))
    rows.append(("new-folder race: tries reported (%)", "higher",
                 {w: _scaled(v, 100) for w, v in results["race"].items()}))
    return rows


def _scaled(value, factor):
    return None if value is None else value * factor


def _cell(value):
    if value is None:
        return "n/a"
    if isinstance(value, int) or value >= 100:
        return f"{value:.0f}"
    return f"{value:.3g}" if value >= 0.01 else f"{value:.2g}"


def _ratio(ours, peer):
    if ours is None or peer is None or peer == 0:
        return "n/a"
    return f"{ours / peer:.3g}x"


def table(results, sizes, names):
    ours = [n for n in names if results["ours"].get(n)]
    peers = [n for n in names if not results["ours"].get(n)]
    header = ["figure", "better", *names]
    for o in ours:
        header += [f"{o} / {p}" for p in peers]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for label, better, values in _rows(results, sizes):
        cells = [label, better, *(_cell(values.get(n)) for n in names)]
        for o in ours:
            cells += [_ratio(values.get(o), values.get(p)) for p in peers]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def machine():
    model = ""
    try:
        with open("/proc/cpuinfo") as info:
            model = next((line.split(":", 1)[1].strip() for line in info
                          if line.startswith("model name")), "")
    except OSError:
        pass
    with open("/proc/meminfo") as info:
        memory = int(info.readline().split()[1]) / (1 << 20)
    return (f"{model or platform.processor()}, {os.cpu_count()} cores, {memory:.0f} GiB, "
            f"Linux {platform.release()}")


def write_markdown(path, results, sizes, names, invocations, notes):
    with open(path, "w") as out:
        out.write("# dirsentry beside other folder watchers\n\n")
        out.write(f"Machine: {machine()}. Taken {results['when']}, in one run "
                  f"of `bench/run{' --quick' if results['quick'] else ''}`.\n\n")
        out.write("Each figure is a median over repeats (setup and RSS: "
                  f"{', '.join(f'{s // 1000}k x{n}' for s, n in results['repeats'].items())}; "
                  f"burst x{results['burst_repeats']}; latency over {results['trials']} trials). "
                  "Ratio columns are ours divided by the peer: below 1 is better for the "
                  "\"lower\" rows, above 1 for the \"higher\" rows.\n\n")
        out.write(table(results, sizes, names) + "\n\n")
        out.write("![setup time](setup.png) ![memory](memory.png) ![latency](latency.png)\n\n")
        out.write("## Invocations\n\n")
        for name in names:
            out.write(f"- {name}: `{invocations[name]}`\n")
        if notes:
            out.write("\n## Notes\n\n")
            for note in notes:
                out.write(f"- {note}\n")


def write_plots(out_dir, results, sizes, names):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    for key, file, label, factor in (("setup", "setup.png", "setup time (s)", 1),
                                     ("rss", "memory.png", "RSS after setup (MiB)", 1 / 1024)):
        fig, ax = plt.subplots(figsize=(6.4, 4.4))
        for name in names:
            points = [(s, median(results[key].get(name, {}).get(str(s), []))) for s in sizes]
            points = [(s, v * factor) for s, v in points if v is not None]
            if points:
                ax.plot(*zip(*points), marker="o", label=name)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("folders in the tree")
        ax.set_ylabel(label)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend()
        fig.tight_layout()
        fig.savefig(os.path.join(out_dir, file), dpi=110)
        plt.close(fig)

    fig, ax = plt.subplots(figsize=(6.4, 4.4))
    for name in names:
        values = sorted(x * 1000 for x in results["latency"].get(name, []) if x is not None)
        if values:
            ax.step(values, [(i + 1) / len(values) for i in range(len(values))], where="post",
                    label=name)
    ax.set_xscale("log")
    ax.set_xlabel("latency of the first event after a quiet period (ms)")
    ax.set_ylabel("fraction of trials")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "latency.png"), dpi=110)
    plt.close(fig)
