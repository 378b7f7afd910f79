"""Per-call cost of the call frame (slot filling, borrow, conversion, result) against the
interpreter's own method call doing the same work in Python, one CSV line per case:
bench,case,workload,ours_ns,peer_ns,machine. Run with the module importable:
    PYTHONPATH=build/<dir> python3 bench/bench_frame.py"""
import os
import timeit

from bench_common import machine

import zir_candle


class PeerEngine:
    """The same methods written in Python: the cost floor of a call from the interpreter."""

    def __init__(self):
        self.backend = "crystalline"
        self.doc_ids = []

    def doc_count(self):
        return len(self.doc_ids)

    def set_backend(self, backend):
        if not isinstance(backend, str):
            raise TypeError("argument 'backend'")
        self.backend = "obx_dropin" if backend.lower() == "obx_dropin" else "crystalline"

    def get_doc_ids(self):
        return list(self.doc_ids)



def per_call_ns(stmt, env, number):
    return min(timeit.repeat(stmt, globals=env, number=number, repeat=5)) / number * 1e9


def main():
    ours = zir_candle.ZirEngine()  # prints its no-model line on stderr
    peer = PeerEngine()
    cases = [
        ("noargs_shared", "e.doc_count()", 1_000_000),
        ("one_str_exclusive", "e.set_backend('crystalline')", 1_000_000),
        ("one_str_keyword", "e.set_backend(backend='crystalline')", 1_000_000),
        ("list_result_empty", "e.get_doc_ids()", 1_000_000),
    ]
    host = machine()
    print("bench,case,workload,ours_ns,peer_ns,machine")
    for name, stmt, number in cases:
        a = per_call_ns(stmt, {"e": ours}, number)
        b = per_call_ns(stmt, {"e": peer}, number)
        print(f"frame,{name},{number} calls,{a:.1f},{b:.1f},{host}")


if __name__ == "__main__":
    main()
