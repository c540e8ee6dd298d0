"""An independent model of the quality report's figures (kestro qc, kestro.qc),
computed the plain way over a list of records: every value kept, sorted and
counted, for comparison with what the library gathers in one pass.

records: (sequence: bytes, quality: bytes or None) in file order.
"""
import math
from collections import Counter
from fractions import Fraction

ADAPTERS = {
    "Illumina Universal Adapter": b"AGATCGGAAGAG",
    "Illumina Small RNA 3' Adapter": b"TGGAATTCTCGG",
    "Illumina Small RNA 5' Adapter": b"GATCGTCGGACT",
    "Nextera Transposase Sequence": b"CTGTCTCTTATA",
}
LEVELS = ["1", "2", "3", "4", "5", "6", "7", "8", "9", ">10", ">50", ">100", ">500", ">1k", ">5k", ">10k+"]


def position_bin(position):
    """The bin of a 1-based position: one per position up to 100, then a
    tenth of the decade wide."""
    if position <= 100:
        return position - 1
    decade, before = 100, 100
    while position > decade * 10:
        decade *= 10
        before += 90
    return before + (position - 1 - decade) // (decade // 10)


def bin_bounds(count, longest):
    """First and last positions of bins 0..count-1, the last cut at `longest`."""
    bounds = {}
    for position in range(1, longest + 1):
        b = position_bin(position)
        first, last = bounds.get(b, (position, position))
        bounds[b] = (min(first, position), max(last, position))
    # A bin's last position as the bin is defined, but never past the longest read.
    out = []
    for b in range(count):
        first = bounds[b][0]
        width = 1 if first <= 100 else 10 ** (len(str(first - 1)) - 2)
        out.append((first, min(first + width - 1, longest)))
    return out


def phred(byte):
    return min(max(byte - 33, 0), 93)


def percentile(sorted_values, percent):
    need = max(1, math.ceil(len(sorted_values) * percent / 100))
    return sorted_values[need - 1]


def level_of(copies):
    if copies < 10:
        return copies - 1
    return 9 + sum(copies >= start for start in (50, 100, 500, 1000, 5000, 10000))


def median(values):
    n = len(values)
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2


def figures(records):
    n = len(records)
    lengths = [len(s) for s, _ in records]
    fastq = any(q is not None for _, q in records)
    out = {"format": None if n == 0 else "FASTQ" if fastq else "FASTA"}

    # Summary.
    upper = b"".join(s for s, _ in records).upper()
    letters = Counter(upper)
    acgt = sum(letters[c] for c in b"ACGT")
    qualities = [phred(b) for _, q in records if q for b in q]
    summary = {"records": n, "bases": sum(lengths), "N_bases": letters[ord("N")],
               "GC%": 100 * (letters[ord("G")] + letters[ord("C")]) / acgt if acgt else None,
               "mean_qual": sum(qualities) / len(qualities) if qualities else None,
               "Q20%": 100 * sum(v >= 20 for v in qualities) / len(qualities) if qualities else None,
               "Q30%": 100 * sum(v >= 30 for v in qualities) / len(qualities) if qualities else None}
    if n:
        ordered = sorted(lengths)
        half = (n + 1) // 2
        held, count = 0, 0
        for length in sorted(lengths, reverse=True):
            held += length
            count += 1
            if 2 * held >= sum(lengths):
                summary["N50"], summary["L50"] = length, count
                break
        summary.update({"min_len": ordered[0], "max_len": ordered[-1], "avg_len": sum(lengths) / n,
                        "Q1": median(ordered[:half]), "Q2": median(ordered), "Q3": median(ordered[n - half:])})
    out["summary"] = summary

    # Per position: letters and adapters by the sequence's bins, qualities by
    # the quality's.
    longest = max(lengths, default=0)
    bins = position_bin(longest) + 1 if longest else 0
    counts = [Counter() for _ in range(bins)]
    adapter_first = {name: [0] * bins for name in ADAPTERS}
    for sequence, _ in records:
        for i, c in enumerate(sequence.upper()):
            counts[position_bin(i + 1)][c if c in b"ACGTN" else 0] += 1
        for name, adapter in ADAPTERS.items():
            at = sequence.upper().find(adapter)
            if at >= 0:
                adapter_first[name][position_bin(at + 1)] += 1
    bounds = bin_bounds(bins, longest)
    first = [b[0] for b in bounds]
    last = [b[1] for b in bounds]
    content = {"first": first, "last": last}
    for letter in "ACGT":
        content[letter] = []
        for c in counts:
            total = sum(c[x] for x in b"ACGT")
            content[letter].append(100 * c[ord(letter)] / total if total else 0)
    out["per_base_content"] = content
    n_percent = [100 * c[ord("N")] / sum(c.values()) if sum(c.values()) else 0 for c in counts]
    out["per_base_n"] = {"first": first, "last": last, "N": n_percent}
    adapters = {}
    for name, firsts in adapter_first.items():
        seen, column = 0, []
        for hits in firsts:
            seen += hits
            column.append(100 * seen / n)
        adapters[name] = column
    out["adapter_content"] = {"first": first, "last": last, "adapters": adapters}

    if fastq:
        longest_quality = max(len(q) for _, q in records)
        qbins = position_bin(longest_quality) + 1 if longest_quality else 0
        by_bin = [[] for _ in range(qbins)]
        means = Counter()
        for _, q in records:
            for i, b in enumerate(q):
                by_bin[position_bin(i + 1)].append(phred(b))
            if q:
                means[sum(phred(b) for b in q) // len(q)] += 1
        qb = bin_bounds(qbins, longest_quality)
        values = [sorted(v) for v in by_bin]
        out["per_base_quality"] = {
            "first": [b[0] for b in qb], "last": [b[1] for b in qb],
            "mean": [sum(v) / len(v) for v in values],
            "median": [percentile(v, 50) for v in values],
            "lower_quartile": [percentile(v, 25) for v in values],
            "upper_quartile": [percentile(v, 75) for v in values],
            "p10": [percentile(v, 10) for v in values], "p90": [percentile(v, 90) for v in values]}
        top = max(means, default=0)
        out["per_sequence_quality"] = {"counts": [means[v] for v in range(top + 1)]}
    else:
        out["per_base_quality"] = out["per_sequence_quality"] = None

    # GC% per read against a normal of the same mean and deviation.
    # Each read stands for the GC% from half a base below to half a base
    # above its own (within -0.5 to 100.5), spread over the whole percents
    # that interval overlaps in proportion.
    gc = [Fraction(0)] * 101
    reads = 0
    for sequence, _ in records:
        c = Counter(sequence.upper())
        total = sum(c[x] for x in b"ACGT")
        if total:
            reads += 1
            share = Fraction(100 * (c[ord("G")] + c[ord("C")]), total)
            low = max(share - Fraction(50, total), Fraction(-1, 2))
            high = min(share + Fraction(50, total), Fraction(201, 2))
            for p in range(101):
                overlap = min(high, p + Fraction(1, 2)) - max(low, p - Fraction(1, 2))
                if overlap > 0:
                    gc[p] += overlap / (high - low)
    gc = [float(k) for k in gc]
    mean = sum(g * k for g, k in enumerate(gc)) / reads
    sd = math.sqrt(sum((g - mean) ** 2 * k for g, k in enumerate(gc)) / reads)

    def cdf(x):
        return 0.5 * (1 + math.erf((x - mean) / (sd * math.sqrt(2))))
    normal = [reads * (cdf(g + 0.5) - cdf(g - 0.5)) if sd > 0 else (reads if g == round(mean) else 0)
              for g in range(101)]
    out["per_sequence_gc"] = {"counts": gc, "normal": normal, "mean": mean, "sd": sd,
                              "deviation": 100 * sum(abs(o - e) for o, e in zip(gc, normal)) / reads}

    length_counts = Counter(lengths)
    out["length_distribution"] = {"lengths": sorted(length_counts),
                                  "counts": [length_counts[k] for k in sorted(length_counts)]}

    # Duplication over the first 100,000 distinct starts (50 bases).
    tracked = {}
    for sequence, _ in records:
        start = sequence[:50]
        if start in tracked:
            tracked[start] += 1
        elif len(tracked) < 100000:
            tracked[start] = 1
    tracked_reads = sum(tracked.values())
    distinct_by_level, reads_by_level = [0] * 16, [0] * 16
    for copies in tracked.values():
        distinct_by_level[level_of(copies)] += 1
        reads_by_level[level_of(copies)] += copies
    out["duplication"] = {
        "levels": LEVELS, "tracked_distinct": len(tracked), "tracked_reads": tracked_reads,
        "percent_of_distinct": [100 * k / len(tracked) for k in distinct_by_level],
        "percent_of_total": [100 * k / tracked_reads for k in reads_by_level],
        "deduplicated_percent": 100 * len(tracked) / tracked_reads}
    over = [(start, copies) for start, copies in tracked.items() if copies * 1000 > n]
    over.sort(key=lambda e: (-e[1], e[0]))
    out["overrepresented"] = [{"sequence": s.decode(), "count": k, "percent": 100 * k / n} for s, k in over[:50]]

    # Marks, by the documented thresholds.
    def above(value, warn, fail):
        return "fail" if value > fail else "warn" if value > warn else "pass"

    def worst(marks):
        return max(marks, key=["pass", "warn", "fail"].index, default="pass")
    status = {}
    if fastq:
        q = out["per_base_quality"]
        status["per_base_quality"] = worst(
            "fail" if lq < 5 or m < 20 else "warn" if lq < 10 or m < 25 else "pass"
            for lq, m in zip(q["lower_quartile"], q["median"]))
        sq = out["per_sequence_quality"]["counts"]
        mode = sq.index(max(sq))
        status["per_sequence_quality"] = "fail" if mode < 20 else "warn" if mode < 27 else "pass"
    else:
        status["per_base_quality"] = status["per_sequence_quality"] = "none"
    status["per_base_content"] = worst(
        above(max(abs(a - t), abs(g - c)), 10, 20)
        for a, c, g, t in zip(content["A"], content["C"], content["G"], content["T"]))
    status["per_sequence_gc"] = above(out["per_sequence_gc"]["deviation"], 15, 30)
    status["per_base_n"] = worst(above(v, 5, 20) for v in n_percent)
    status["length_distribution"] = "fail" if 0 in length_counts else "warn" if len(length_counts) > 1 else "pass"
    status["duplication"] = above(100 - out["duplication"]["deduplicated_percent"], 20, 50)
    status["overrepresented"] = worst(above(o["percent"], 0.1, 1) for o in out["overrepresented"])
    status["adapter_content"] = worst(above(v, 5, 10) for column in adapters.values() for v in column)
    out["status"] = status
    return out


# --- reads for the tests ------------------------------------------------------

TRUSEQ = b"AGATCGGAAGAGCACACGTCTGAACTCCAGTCAC"


def generated_reads(rng, count=600, longest=1250):
    """Reads of many lengths (empty ones, a few past 1000 bases for the wide
    bins), both letter cases, N and other letters, adapters at random
    places, one start repeated often enough to be overrepresented, and
    qualities from '!' to '~'."""
    records = []
    repeated = TRUSEQ + b"ACGTTGCA" * 4
    for i in range(count):
        if i % 15 == 0:
            sequence = repeated
        else:
            length = rng.choice([0, rng.randint(1, 40), rng.randint(60, 151), rng.randint(60, 151), 100])
            if i % 40 == 1:
                length = rng.randint(1001, longest)
            sequence = bytes(rng.choice(b"ACGTACGTACGTNacgtR") for _ in range(length))
            adapter = rng.choice([None, None, None, *ADAPTERS.values()])
            if adapter and length > 12:
                at = rng.randint(0, length - 12)
                sequence = sequence[:at] + adapter + sequence[at + 12:]
        low = rng.choice([33, 45, 60])
        quality = bytes(rng.randint(low, 74) if rng.random() < 0.98 else 126 for _ in sequence)
        records.append((sequence, quality))
    return records


def fastq_text(records):
    return b"".join(b"@r%d x\n%s\n+\n%s\n" % (i, s, q) for i, (s, q) in enumerate(records))


def fasta_text(records):
    return b"".join(b">c%d\n" % i + b"".join(s[k:k + 60] + b"\n" for k in range(0, len(s), 60))
                    for i, (s, _) in enumerate(records))


def assert_matches(actual, expected, where="figures"):
    """Every key of the model's figures is in kestro's, equal (floats to 1e-9)."""
    if isinstance(expected, dict):
        assert isinstance(actual, dict), where
        for key, value in expected.items():
            assert key in actual, f"{where}: no {key}"
            assert_matches(actual[key], value, f"{where}.{key}")
    elif isinstance(expected, list):
        assert isinstance(actual, list) and len(actual) == len(expected), f"{where}: {actual!r} != {expected!r}"
        for i, (a, e) in enumerate(zip(actual, expected)):
            assert_matches(a, e, f"{where}[{i}]")
    elif isinstance(expected, float):
        import pytest
        # GC is spread over percents in units of 2^-20 read: within a
        # millionth of a read per read.
        tolerance = 1e-3 if "per_sequence_gc" in where else 1e-9
        assert actual == pytest.approx(expected, rel=1e-9, abs=tolerance), where
    else:
        assert actual == expected, where
