"""A ZirEngine behind the search-model protocol of the `mteb` evaluation package.

The harness hands a search model a corpus to index and then batches of queries, and expects for
every query a dict {document id: score}. `ZirSearchModel` does both inside the engine:
`index` calls `ZirEngine.index_mteb` (passages, IDF, quantized codes, either back end) and
`search` calls `ZirEngine.search_mteb` (query encoding, routing, needle boosts).

The adapter needs only zir_candle. The `mteb` package is imported only for the model metadata
the harness asks for (`mteb_model_meta`) and by `run_local_task` below, which builds a small
retrieval task from local text and evaluates it with the harness, without any download.

    python examples/mteb_adapter.py MODEL_DIR [--backend obx_dropin]

`mteb` pulls a deep-learning stack: install it in a virtual environment of its own
(python3 -m venv /work/venv-mteb && /work/venv-mteb/bin/pip install mteb) and run this file with
that interpreter and PYTHONPATH pointing at the built module. Tasks of the harness's own catalogue
load their data from the Hugging Face hub; the local task here needs no download.
"""
from __future__ import annotations

import argparse
import sys
from typing import Any, Dict, Mapping, Optional

import zir_candle


def _task_name(task_metadata: Any) -> str:
    """The task's name (needle tasks switch on the engine's needle boosts), or ""."""
    return getattr(task_metadata, "name", None) or ""


def _document_text(row: Mapping[str, Any]) -> str:
    title = (row.get("title") or "").strip()
    text = row.get("text") or ""
    return f"{title} {text}" if title else text


def _query_text(row: Mapping[str, Any]) -> str:
    text = row.get("text") or ""
    instruction = (row.get("instruction") or "").strip()
    return f"{text} {instruction}" if instruction else text


class ZirSearchModel:
    """The search-model protocol of `mteb` (index a corpus, answer queries with doc scores)."""

    def __init__(self, model_path: Optional[str] = None, backend: str = "crystalline",
                 engine: Optional["zir_candle.ZirEngine"] = None, name: str = "zir_candle/ZirEngine"):
        self.engine = engine if engine is not None else zir_candle.ZirEngine(model_path, backend=backend)
        self.name = name
        self.backend = backend

    # ---- the protocol -------------------------------------------------------------------------
    def index(self, corpus, *, task_metadata=None, hf_split: str = "", hf_subset: str = "",
              encode_kwargs: Optional[Dict[str, Any]] = None, num_proc: Optional[int] = None,
              **kwargs: Any) -> None:
        rows = list(corpus)
        ids = [str(row["id"]) for row in rows]
        texts = [_document_text(row) for row in rows]
        self.engine.index_mteb(ids, texts, _task_name(task_metadata), dict(encode_kwargs or {}))

    def search(self, queries, *, task_metadata=None, hf_split: str = "", hf_subset: str = "",
               top_k: int = 10, encode_kwargs: Optional[Dict[str, Any]] = None, top_ranked=None,
               num_proc: Optional[int] = None, **kwargs: Any) -> Dict[str, Dict[str, float]]:
        rows = list(queries)
        qids = [str(row["id"]) for row in rows]
        texts = [_query_text(row) for row in rows]
        found = self.engine.search_mteb(qids, texts, _task_name(task_metadata), int(top_k),
                                        dict(encode_kwargs or {}))
        results = {qid: found.get(qid, {}) for qid in qids}
        if top_ranked:
            # Reranking tasks: only the candidates the task names may be scored.
            results = {qid: {d: s for d, s in scores.items() if d in set(top_ranked.get(qid, ()))}
                       for qid, scores in results.items()}
        return results

    @property
    def mteb_model_meta(self):
        from mteb.models.model_meta import ModelMeta  # only when the harness asks

        return ModelMeta(
            loader=None, name=self.name, revision="1.0.0", release_date=None, languages=["eng-Latn"],
            n_parameters=None, memory_usage_mb=None, max_tokens=512, embed_dim=384, license=None,
            open_weights=True, public_training_code=None, public_training_data=None, framework=[],
            similarity_fn_name=None, use_instructions=False, training_datasets=None,
            reference=None, modalities=["text"], model_type=["dense"],
        )


def run_local_task(model_path: str, backend: str, docs: int = 60) -> Dict[str, float]:
    """Evaluates the adapter with the `mteb` harness on a retrieval task built from local text
    (standard-library docstrings; each query six words of one paragraph). Returns the main scores."""
    import mteb
    from datasets import Dataset
    from mteb.abstasks.retrieval import AbsTaskRetrieval
    from mteb.abstasks.task_metadata import TaskMetadata

    sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parent))
    from demo import stdlib_paragraphs  # noqa: E402

    paragraphs = stdlib_paragraphs(docs)
    corpus = [{"id": doc_id, "title": "", "text": text} for doc_id, text in paragraphs]
    queries, qrels = [], {}
    for i, (doc_id, text) in enumerate(paragraphs):
        if i % 2:
            continue
        words = [w.strip(".,;:()'\"`") for w in text.split()]
        words = [w for w in words if len(w) > 3]
        mid = max(0, len(words) // 2 - 3)
        queries.append({"id": f"q{i}", "text": " ".join(words[mid:mid + 6])})
        qrels[f"q{i}"] = {doc_id: 1}

    class LocalStdlibRetrieval(AbsTaskRetrieval):
        metadata = TaskMetadata(
            name="LocalStdlibRetrieval", description="Paragraphs of standard-library docstrings.",
            reference=None, dataset={"path": "local/stdlib-docstrings", "revision": "1"},
            type="Retrieval", category="t2t", modalities=["text"], eval_splits=["test"],
            eval_langs=["eng-Latn"], main_score="ndcg_at_10", date=None, domains=None, task_subtypes=None,
            license=None, annotations_creators=None, dialect=None, sample_creation=None, bibtex_citation="",
        )

        def load_data(self, **kwargs):
            self.dataset = {"default": {"test": {
                "corpus": Dataset.from_list(corpus), "queries": Dataset.from_list(queries),
                "relevant_docs": qrels, "top_ranked": None}}}
            self.data_loaded = True

    model = ZirSearchModel(model_path, backend=backend)
    result = mteb.evaluate(model, [LocalStdlibRetrieval()], cache=None, overwrite_strategy="always")
    scores = result.task_results[0].scores["test"][0]
    return {k: scores[k] for k in ("ndcg_at_10", "recall_at_10", "mrr_at_10", "main_score") if k in scores}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("model_path")
    ap.add_argument("--backend", default="crystalline", choices=["crystalline", "obx_dropin"])
    ap.add_argument("--docs", type=int, default=60)
    args = ap.parse_args(argv)
    for name, value in run_local_task(args.model_path, args.backend, args.docs).items():
        print(f"{args.backend},{name},{value:.4f}")


if __name__ == "__main__":
    main()
