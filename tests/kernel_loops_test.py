"""The kernel routines of the built membw stay plain loops: the machine code
of each contains a backward branch (its loop) and no call, no jump out of the
routine (a tail call, to the PLT or to another function), no indirect jump,
no string instruction (an inlined memcpy or memset) and no fence. So do those
of membw-sweep (MEMBW_SWEEP names it): every loop of its kernel table, for
each vector width, uses that width's registers (xmm, ymm, zmm on x86-64;
NEON's .2d vectors on aarch64), and its nt loops stream their stores on
x86-64, unfenced: each width's store_fence_<isa>, which the engine runs once
after a thread's last repeat, holds the fence (sfence; dmb on aarch64). On
x86-64 the step of whole vectors of each forward loop moves them in the
order of their addresses, with one add to each counter, a compare and the
branch besides; a stride's sums gather under AVX-512 and pair single loads
under the narrower widths. The kernels, widths and patterns are those the
program lists (--list), so that a new one's loops are checked too."""

import os
import platform
import re
import subprocess
import unittest

from processes import BUILD, program_list

KERNELS = ["kernel_initialise", "kernel_double", "kernel_copy", "kernel_scale",
           "kernel_add", "kernel_triad", "kernel_checksums"]

FUNCTION = re.compile(r"^([0-9a-f]+) <(.+)>:$")
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(.*)$")
FENCES = re.compile(r"^([slm]fence|dmb|dsb)$")
PREFIXES = {"bnd", "notrack", "lock", "rep", "repz", "repe", "repnz", "repne", "data16", "cs", "ds"}


def functions(listing):
    """{name: (start, end, [(address, mnemonic, operands, prefixes)])} of an
    objdump -d -C --no-show-raw-insn listing; a function ends where the next
    one starts."""
    found = {}
    order = []
    current = None
    for line in listing.splitlines():
        header = FUNCTION.match(line)
        if header:
            current = header.group(2)
            found[current] = [int(header.group(1), 16), None, []]
            order.append(current)
            continue
        instruction = INSTRUCTION.match(line)
        if current is None or not instruction:
            continue
        words = instruction.group(2).split()
        prefixes = []
        while words and words[0] in PREFIXES:
            prefixes.append(words.pop(0))
        if not words:  # a prefix on a line of its own
            continue
        found[current][2].append((int(instruction.group(1), 16), words[0], " ".join(words[1:]), prefixes))
    for name, following in zip(order, order[1:] + [None]):
        code = found[name][2]
        last = code[-1][0] + 1 if code else found[name][0]
        found[name][1] = found[following][0] if following and found[following][0] > found[name][0] else last
    return {name: tuple(entry) for name, entry in found.items()}


def findings(start, end, code):
    """What makes the routine more than a loop, and whether it loops at all."""
    problems = []
    loops = False
    for address, mnemonic, operands, prefixes in code:
        where = "%x: %s %s" % (address, mnemonic, operands)
        if mnemonic.startswith("call"):
            problems.append("call at " + where)
        elif mnemonic.startswith("j"):
            target = re.match(r"([0-9a-f]+)\b", operands)
            if not target:
                problems.append("indirect jump at " + where)
                continue
            destination = int(target.group(1), 16)
            if not start <= destination < end:
                problems.append("jump out of the routine at " + where)
            elif destination <= address:
                loops = True
        elif (any(prefix.startswith("rep") for prefix in prefixes) and mnemonic != "ret") or "%es:(" in operands:
            # movsd is also the scalar SSE move: only the string form names %es.
            problems.append("string instruction at " + where)
        elif mnemonic in ("syscall", "int", "ud2"):
            problems.append("%s at %s" % (mnemonic, where))
        elif FENCES.match(mnemonic):
            # Once per pass instead of once per timing: a streaming store's
            # fence costs more than a small array's whole pass.
            problems.append("fence at " + where)
    if not loops:
        problems.append("no backward branch: the loop is gone")
    return problems


def routine(listing_functions, kernel):
    for name, entry in listing_functions.items():
        if name == kernel or name.startswith(kernel + "("):
            return entry
    return None


# A loop, then the same loop with each fault the check must catch.
LOOP = """
0000000000001000 <kernel_copy(double*, double const*, int)>:
    1000:\ttest   %edx,%edx
    1002:\tjle    1020 <kernel_copy(double*, double const*, int)+0x20>
    1004:\txor    %eax,%eax
    1008:\tmovupd (%rsi,%rax,1),%xmm1
    100d:\tmovups %xmm1,(%rdi,%rax,1)
    1011:\tadd    $0x10,%rax
    1015:\tcmp    %rcx,%rax
    1018:\tjne    1008 <kernel_copy(double*, double const*, int)+0x8>
    101a:\t%s
    1020:\tret

0000000000001030 <kernel_scale(double*, double const*, double, int)>:
    1030:\tret
"""


class ListingCheck(unittest.TestCase):
    def check(self, inserted):
        listing = LOOP.replace("%s", inserted)
        start, end, code = routine(functions(listing), "kernel_copy")
        return findings(start, end, code)

    def test_a_plain_loop_passes(self):
        self.assertEqual(self.check("nop"), [])

    def test_faults_are_found(self):
        cases = [
            ("call   1030 <memcpy@plt>", "call"),
            ("call   *%rax", "call"),
            ("jmp    1030 <memcpy@plt>", "jump out"),
            ("jmp    1030 <kernel_scale(double*, double const*, double, int)>", "jump out"),
            ("bnd jmp 0 <memset>", "jump out"),
            ("jmp    *%rax", "indirect jump"),
            ("notrack jmp *0x10(%rip)", "indirect jump"),
            ("rep movsq %ds:(%rsi),%es:(%rdi)", "string instruction"),
            ("rep stos %rax,%es:(%rdi)", "string instruction"),
            ("sfence", "fence"),
            ("dmb    ish", "fence"),
        ]
        for inserted, expected in cases:
            with self.subTest(inserted):
                problems = self.check(inserted)
                self.assertTrue(any(expected in problem for problem in problems), problems)

    def test_a_routine_without_a_loop_fails(self):
        listing = functions(LOOP.replace("%s", "nop"))
        start, end, code = routine(listing, "kernel_scale")
        self.assertEqual(findings(start, end, code), ["no backward branch: the loop is gone"])


LISTINGS = {}


def listed_functions(program):
    """functions() of the built program's disassembly, made once."""
    if program not in LISTINGS:
        listing = subprocess.run(["objdump", "-d", "-C", "--no-show-raw-insn", program],
                                 stdout=subprocess.PIPE, check=True, universal_newlines=True,
                                 timeout=600).stdout
        LISTINGS[program] = functions(listing)
    return LISTINGS[program]


def check_plain_loops(test, program, kernels):
    """Each of kernels in the built program is a plain loop; returns their
    code by name."""
    listed = listed_functions(program)
    codes = {}
    for kernel in kernels:
        with test.subTest(kernel):
            entry = routine(listed, kernel)
            test.assertIsNotNone(entry, kernel + " is not in " + program)
            start, end, code = entry
            test.assertEqual(findings(start, end, code), [])
            codes[kernel] = code
    return codes


class BuiltKernels(unittest.TestCase):
    def test_every_kernel_is_a_plain_loop(self):
        check_plain_loops(self, os.path.join(BUILD, "membw"), KERNELS)


# The loops membw-sweep runs beside its kernel table's: the arrays' first
# touch and their check.
SWEEP_HELPERS = ["kernel_first_touch", "kernel_count_mismatches", "kernel_count_stride_mismatches"]
X86_WIDTHS = {"sse2": "%xmm", "avx2": "%ymm", "avx512": "%zmm"}


def sweep_loops():
    """{name: (isa, kind of store, kernel, pattern)} of every loop membw-sweep's
    kernel table makes for the widths the program is built with and every
    pattern, as it lists them: a pattern's own loops are named
    loop_<id>_<stores>_<isa>_<pattern>, those of the kernels' own (forward)
    loop_<id>_<stores>_<isa>."""
    program = os.environ["MEMBW_SWEEP"]
    isas = [width["name"] for width in program_list(program, "widths") if width["built"]]
    patterns = program_list(program, "patterns")
    loops = {}
    for kernel in program_list(program, "kernels"):
        for isa in isas:
            for stores in ("plain", "nt") if kernel["kind"] == "stores" else ("plain",):
                for pattern in patterns:
                    suffix = "" if pattern["own_loops"] else "_" + pattern["name"]
                    loops["loop_%s_%s_%s%s" % (kernel["id"], stores, isa, suffix)] = (isa, stores, kernel, pattern)
    return loops


def registers(code, prefix):
    return any(prefix in operands for _, _, operands, _ in code)


MEMORY = re.compile(r"(-?0x[0-9a-f]+)?\((%\w+)(?:,(%\w+),(\d))?\)")


def main_step(code, vector):
    """The body of the routine's loop that moves the most vectors (of the
    register prefix vector): its instructions from a conditional backward
    branch's target to the branch, with no other branch among them, the
    padding left out."""
    def vectors(body):
        return sum(1 for _, _, operands, _ in body if vector in operands and MEMORY.search(operands))
    best = []
    for i, (address, mnemonic, operands, _) in enumerate(code):
        target = re.match(r"([0-9a-f]+)\b", operands)
        if mnemonic.startswith("j") and mnemonic != "jmp" and target and int(target.group(1), 16) <= address:
            body = [entry for entry in code[:i + 1] if entry[0] >= int(target.group(1), 16)]
            straight = not any(entry[1].startswith("j") for entry in body[:-1])
            if straight and vectors(body) > vectors(best):
                best = body
    return [entry for entry in best if not entry[1].startswith("nop")]


def step_faults(body, vector):
    """What keeps a loop's step of whole vectors from being its loads and
    stores in the order of their addresses, with one add to each counter,
    one compare and the branch besides."""
    faults = []
    last = {}
    for address, mnemonic, operands, _ in body:
        memory = MEMORY.search(operands)
        if memory and vector in operands:
            base = memory.group(2, 3, 4) + (operands.endswith(")"),)  # loads and stores apart
            offset = int(memory.group(1) or "0", 16)
            if base in last and offset <= last[base]:
                faults.append("%x: %s %s out of the addresses' order" % (address, mnemonic, operands))
            last[base] = offset
    # Besides the vectors: each counter's one add (a register added to
    # twice, or copied, is a counter computed again), one compare, the branch.
    bookkeeping = [(mnemonic, operands) for _, mnemonic, operands, _ in body if vector not in operands]
    counters = [operands.split(",")[-1] for mnemonic, operands in bookkeeping if mnemonic in ("add", "sub", "lea")]
    others = [mnemonic for mnemonic, _ in bookkeeping if mnemonic not in ("add", "sub", "lea")]
    if len(set(counters)) != len(counters) or len(others) != 2 or not others[0] in ("cmp", "test"):
        faults.append("bookkeeping of a step: " + "; ".join(" ".join(entry) for entry in bookkeeping))
    return faults


@unittest.skipUnless(os.environ.get("MEMBW_SWEEP"), "MEMBW_SWEEP names no membw-sweep")
class BuiltSweepKernels(unittest.TestCase):
    def test_every_loop_of_the_sweep_is_plain(self):
        loops = sweep_loops()
        codes = check_plain_loops(self, os.environ["MEMBW_SWEEP"], SWEEP_HELPERS + sorted(loops))
        for name, (isa, stores, kernel, pattern) in sorted(loops.items()):
            code = codes.get(name)
            if code is None:
                continue  # reported by check_plain_loops
            with self.subTest(name):
                streams = any(re.match(r"v?movnt", mnemonic) for _, mnemonic, _, _ in code)
                # A stepping pattern's stores are single elements: only its
                # sums gather whole vectors.
                vectors = not (pattern["steps"] and kernel["kind"] == "stores")
                if isa == "neon":
                    if vectors:
                        self.assertTrue(registers(code, ".2d"), name + " uses no NEON vector of two doubles")
                    continue
                wider = [width for width in X86_WIDTHS.values() if width > X86_WIDTHS[isa]]
                if vectors:
                    self.assertTrue(registers(code, X86_WIDTHS[isa]), name + " uses no " + X86_WIDTHS[isa] + " register")
                if pattern["steps"] and kernel["kind"] == "sums" and kernel["reads"]:
                    # AVX-512 gathers a stride's elements; the narrower
                    # widths load them one by one, the second of each pair
                    # straight into a vector's upper half.
                    gathers = any(mnemonic.startswith("vgather") for _, mnemonic, _, _ in code)
                    pairs = any(re.match(r"v?movhpd$", mnemonic) and "(" in operands.split(",")[0]
                                for _, mnemonic, operands, _ in code)
                    if isa == "avx512":
                        self.assertTrue(gathers, name + " gathers nothing")
                    else:
                        self.assertFalse(gathers, name + " gathers")
                        self.assertTrue(pairs, name + " loads no element into a vector's upper half")
                for width in wider:
                    self.assertFalse(registers(code, width), name + " uses a wider register, " + width)
                self.assertEqual(streams, stores == "nt",
                                 name + (" has no streaming store" if stores == "nt" else " streams its stores"))

    def test_forward_steps_are_in_order_off_one_counter(self):
        for name, (isa, stores, kernel, pattern) in sorted(sweep_loops().items()):
            if not pattern["own_loops"] or isa == "neon":
                continue
            with self.subTest(name):
                entry = routine(listed_functions(os.environ["MEMBW_SWEEP"]), name)
                self.assertIsNotNone(entry, name)
                step = main_step(entry[2], X86_WIDTHS[isa])
                self.assertEqual(step_faults(step, X86_WIDTHS[isa]), [])
                # A kernel that only stores takes eight vectors a step (at four
                # it stored slower on several cores), the others four per array.
                if kernel["kind"] == "stores":
                    arrays = len(kernel["reads"]) + 1
                    moved = sum(1 for _, _, operands, _ in step
                                if X86_WIDTHS[isa] in operands and MEMORY.search(operands))
                    self.assertEqual(moved, 8 if not kernel["reads"] else 4 * arrays, name)

    def test_each_width_has_its_store_fence(self):
        program = os.environ["MEMBW_SWEEP"]
        listed = listed_functions(program)
        for isa in {isa for isa, _, _, _ in sweep_loops().values()}:
            with self.subTest(isa):
                entry = routine(listed, "store_fence_" + isa)
                self.assertIsNotNone(entry, "store_fence_" + isa + " is not in " + program)
                fence = "dmb" if isa == "neon" else "sfence"
                self.assertTrue(any(mnemonic == fence for _, mnemonic, _, _ in entry[2]),
                                "store_fence_" + isa + " holds no " + fence)

    def test_the_list_is_the_table(self):
        # The list the loops are found from holds the default four and the
        # others, every width this processor family is built for, and the
        # patterns, forward (the default) walked by the kernels' own loops
        # and the others by loops of their own.
        program = os.environ["MEMBW_SWEEP"]
        names = [kernel["name"] for kernel in program_list(program, "kernels")]
        self.assertEqual(names[:4], ["Copy", "Scale", "Add", "Triad"])
        isas = {isa for isa, _, _, _ in sweep_loops().values()}
        self.assertEqual(isas, {"neon"} if platform.machine() in ("aarch64", "arm64") else set(X86_WIDTHS))
        self.assertGreater(len(sweep_loops()), len(names))
        patterns = program_list(program, "patterns")
        self.assertEqual([pattern["name"] for pattern in patterns if pattern["own_loops"]], ["forward"])
        self.assertGreaterEqual(len(patterns), 4)
        walked = {pattern["name"] for _, _, _, pattern in sweep_loops().values()}
        self.assertEqual(walked, {pattern["name"] for pattern in patterns})



# The loops of membw-latency's own: the chase and the idle turns between a
# load thread's lines. Its load runs the kernel table's loops.
LATENCY_LOOPS = ["chase", "idle_turns"]


@unittest.skipUnless(os.environ.get("MEMBW_LATENCY"), "MEMBW_LATENCY names no membw-latency")
class BuiltLatencyLoops(unittest.TestCase):
    def test_every_loop_of_the_latency_is_plain(self):
        check_plain_loops(self, os.environ["MEMBW_LATENCY"], LATENCY_LOOPS)


if __name__ == "__main__":
    unittest.main()
