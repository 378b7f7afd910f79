# Type stubs of the zir_candle extension module.
import numpy
from typing import Dict, List, Optional, Sequence, Tuple

__all__ = ["ZirEngine", "cuda_warmup", "__version__"]

__version__: str

def cuda_warmup() -> None:
    """Eagerly initialize CUDA + cuBLAS so that a subsequent PyTorch import
    does not corrupt the cuBLAS handle.  Call this **before** `import torch`.
    The created device is cached and reused by ZirEngine."""

class ZirEngine:
    """ZirEngine - The "Brain" of VESK-ZIR

    - Neural network architecture (DeltaNet, Linear Attention)
    - IDF-Surprise search algorithm (Crystalline)
    - MTEB benchmark ranking"""

    def __new__(cls, model_path: Optional[str] = None, backend: Optional[str] = None) -> "ZirEngine": ...

    # ---- state and housekeeping ----------------------------------------------------------
    def clear(self) -> None:
        """Clear all indexed documents. Part 7: when backend is obx_dropin, drop hybrid_engine."""
    def stats(self) -> Dict[str, int]:
        """Get index statistics"""
    def doc_count(self) -> int:
        """Get number of indexed documents"""
    def has_model(self) -> bool:
        """Check if model is loaded"""
    def load_model(self, path: str) -> bool:
        """Load model from path"""
    def get_backend(self) -> str:
        """Part 2: Get current backend ("crystalline" or "obx_dropin")."""
    def set_backend(self, backend: str) -> None:
        """Part 2/7: Set backend (e.g. "obx_dropin")."""
    def get_doc_ids(self) -> List[str]:
        """Get all document IDs"""

    # ---- embedding model -----------------------------------------------------------------
    def encode(
        self,
        texts: Sequence[str],
        normalize: bool = True,
        batch_size: int = 32,
        doc_ids: Optional[Sequence[str]] = None,
        store_for_recall: Optional[bool] = None,
    ) -> "numpy.ndarray":
        """Encode texts to embeddings

        Returns a float32 array with one 384-value row per text; a text estimated at more than 512
        tokens is cut into super-chunks and gives one row per super-chunk. normalize scales rows to
        unit length; batch_size sets how many windows of a long text run together. With
        store_for_recall=True (default: False) the texts are also indexed for recall, under doc_ids
        or generated ids "doc_<n>" (not on the obx_dropin back end)."""
    def count_tokens(self, text: str) -> int:
        """Estimate token count for a text.

        The estimate is 1.3 tokens per white-space-separated word, at least 1; encode takes the
        long-text path above 512."""
    def truncate_embeddings(self, embeddings: "numpy.ndarray", target_dim: int) -> "numpy.ndarray":
        """Truncate embeddings to target dimension with L2 normalization.

        target_dim 64, 128 or 256 keeps the first values of each row and rescales it to unit length;
        384 returns the rows unchanged."""

    # ---- document indexing ---------------------------------------------------------------
    def index(self, doc_id: str, text: str, embedding: Optional["numpy.ndarray"] = None) -> None:
        """Index a document for retrieval"""
    def stream_index(self, doc_id: str, text: str, chunk_size: int = 100000) -> Dict[str, int]:
        """Stream index a long document"""
    def index_passages(
        self,
        doc_id: str,
        text: str,
        chunk_size: int = 2000,
        stride: int = 1000,
        max_chars: int = 80000,
        normalize: bool = True,
        batch_size: int = 32,
    ) -> Dict[str, int]:
        """Index a document AND compute/store passage embeddings for legacy LongEmbed MaxSim.

        This keeps the full text + token indexes as usual, but additionally stores multiple
        passage embeddings per doc (doc_id -> [emb1, emb2, ...]).

        Intended for semantic-heavy LongEmbed tasks (e.g. QMSum/SummScreenFD), where
        MaxSim over passages can outperform a single doc embedding."""

    # ---- crystalline text searches -------------------------------------------------------
    def search_exact(self, query: str) -> List[Tuple[str, float]]:
        """Search exact - Perfect recall search (exact string match)"""
    def search_all_instances(self, query: str) -> List[Tuple[str, int]]:
        """Search all instances - Find ALL occurrences count"""
    def search_kv(self, key: str, top_k: int = 1) -> List[Tuple[str, str]]:
        """Search KV - Extract key-value pairs"""
    def recall_context(self, key: str, context_chars: int = 100) -> Optional[Tuple[str, str]]:
        """Recall context - Get surrounding text around a match"""
    def get_document(self, doc_id: str) -> Optional[str]:
        """Get document by ID
        PHASE 1b: Now delegates to crystalline's text_store"""
    def has_document(self, doc_id: str) -> bool:
        """Check if document exists"""

    # ---- recall ----------------------------------------------------------------------------
    def recall(
        self,
        query: str,
        top_k: int = 10,
        query_id: Optional[str] = None,
        query_embedding: Optional["numpy.ndarray"] = None,
        alpha_override: Optional[float] = None,
    ) -> List[Tuple[str, float]]:
        """Rank the indexed documents for a query with IDF-Surprise scoring (exact phrases and, with a
        query embedding or a model, semantic similarity). A query_id naming a benchmark query
        ("...ctxN_queryM") lifts its document ctxN_docM to the top. alpha_override, when given, sets
        the semantic weight of the main scoring route (0: lexical only, 1: semantic only)."""
    def recall_legacy(
        self,
        query: str,
        top_k: int = 10,
        query_id: Optional[str] = None,
        query_embedding: Optional["numpy.ndarray"] = None,
        alpha_override: Optional[float] = None,
    ) -> List[Tuple[str, float]]:
        """Rank the indexed documents with the older scoring: IDF overlap of the query terms, exact
        substring matches and semantic similarity, blended by alpha_override when given."""

    # ---- quantized crystalline ---------------------------------------------------------------
    def add_crystalline_docs(
        self,
        ids: Sequence[str],
        embeddings_flat: Sequence[float],
        passage_counts: Sequence[int],
        gammas: Sequence[float],
        doc_words: Sequence[Sequence[str]],
    ) -> None:
        """Add documents with quantized embeddings to crystalline"""
    def load_crystalline_idf(self, words: Sequence[str], scores: Sequence[float]) -> None:
        """Load IDF into crystalline (fast path)"""
    def set_crystalline_16view(self, enabled: bool, scale: Optional[float] = None) -> None:
        """Enable holographic 16-view for crystalline"""
    def is_crystalline_quantized(self) -> bool:
        """Check if crystalline is in quantized mode"""
    def set_crystalline_corpus_mean(self, mean: Sequence[float]) -> None:
        """Set corpus mean for crystalline quantization"""
    def set_crystalline_force_route(self, route_str: str) -> None:
        """Force routing for crystalline quantized (e.g. "FullHybrid" for LEMBNeedleRetrieval)."""
    def search_crystalline_quantized(
        self, query_emb: Sequence[float], query_text: str, top_k: int
    ) -> List[Tuple[str, float]]:
        """Unified quantized search via crystalline"""
    def set_passage_embeddings_for_doc(self, doc_id: str, embeddings: Sequence[Sequence[float]]) -> None:
        """Step 10: Set passage embeddings for a doc without re-indexing (for retrieval parity).
        Used when encode_state already indexed; adds passage-level embeddings for passage MaxSim in search()."""
    def get_crystalline_quantized_stats(self) -> Tuple[int, int, int]:
        """Get crystalline quantized stats"""

    # ---- hybrid engine ("obx_dropin") ------------------------------------------------------
    def create_hybrid_engine(self, dim: int, corpus_mean: Sequence[float]) -> None:
        """Part 7: Create or replace the internal HybridEngine (when backend is obx_dropin)."""
    def load_hybrid_idf(self, words: Sequence[str], scores: Sequence[float]) -> None:
        """Part 7: Load IDF into hybrid engine."""
    def set_hybrid_16view(self, enabled: bool, scale: Optional[float] = None) -> None:
        """Part 7: Enable holographic 16-view and optional scale."""
    def add_hybrid_docs(
        self,
        ids: Sequence[str],
        embeddings_flat: Sequence[float],
        passage_counts: Sequence[int],
        gammas: Sequence[float],
        doc_words: Sequence[Sequence[str]],
    ) -> None:
        """Part 7: Add documents to hybrid engine (flat embeddings, passage counts, gammas, doc words)."""
    def init_hybrid_hdc(self) -> None:
        """Part 7: Initialize HDC in hybrid engine."""
    def add_hybrid_hdc_document(self, doc_id: str, attributes: Sequence[Tuple[str, str]]) -> None:
        """Part 7: Add one HDC document to hybrid engine."""
    def set_hybrid_force_route(self, route_str: str) -> None:
        """Part 7: Force routing for hybrid engine (e.g. "FullHybrid" for LEMBNeedleRetrieval)."""
    def search_hybrid(
        self, query_text: str, query_emb: Sequence[float], alpha: float, top_k: int
    ) -> List[Tuple[str, float]]:
        """Part 7: Hybrid search (delegate to HybridEngine)."""
    def get_hybrid_stats(self) -> Optional[Tuple[int, int, int]]:
        """Part 7: Get hybrid engine stats (num_documents, total_passages, vocabulary_size)."""

    # ---- OBX entity index (10,000-bit SSP projections) -----------------------------------------
    def ensure_obx_ready(self) -> None:
        """Ensure the hybrid engine + HDC/SSP is initialized for OBX recall.
        Call this before obx_register_entity if the hybrid engine hasn't been created yet.
        Safe to call multiple times -- only initializes SSP projection once."""
    def obx_register_entity(self, doc_id: str, embedding: Sequence[float]) -> None:
        """Register a solution entity by ID + 384-dim ZIR embedding.
        Projects into 10K-bit hyperspace via SSP random hyperplane projection."""
    def obx_register_entities_batch(self, doc_ids: Sequence[str], embeddings_flat: Sequence[float]) -> None:
        """Batch register multiple entities at once."""
    def obx_recall_top_k(
        self, query_embedding: Sequence[float], top_k: int, threshold: float
    ) -> List[Tuple[str, float]]:
        """Pure OBX recall: find top-K entities by Hamming similarity on 10K-bit vectors.
        No lexical mixing, no cosine — pure binary hyperspace Hamming distance."""
    def obx_entity_count(self) -> int:
        """Get number of registered OBX entities."""
    def obx_export_packed(self) -> List[Tuple[str, List[int]]]:
        """Export all OBX entities as packed 10K-bit bytes (the index itself).
        Returns a list of (doc_id, packed_bytes). File format for .vesk persistence."""
    def obx_import_packed(self, entities: Sequence[Tuple[str, Sequence[int]]]) -> None:
        """Import pre-projected OBX entities from packed bytes — no re-projection.
        This is the load path: packed bytes go directly into the bit-vector index."""

    # ---- benchmark indexing, search and evaluation ---------------------------------------
    def index_mteb(
        self,
        corpus_ids: Sequence[str],
        corpus_texts: Sequence[str],
        task_name: str,
        encode_kwargs: Optional[Dict[str, object]] = None,
    ) -> None:
        """MTEB index() - One entry point handling all backends and logic

        Replaces the script's corpus parsing, passage chunking, IDF and back-end loading functions.
        Handles corpus parsing, passage chunking, IDF, Gamma, and routing."""
    def index_mteb_quantized(
        self,
        ids: Sequence[str],
        texts: Sequence[str],
        task_name: str,
        _encode_kwargs: Optional[Dict[str, object]] = None,
    ) -> None:
        """Internal implementation of the quantized indexing (HDC + IDF + Passages)"""
    def search_mteb(
        self,
        qids: Sequence[str],
        texts: Sequence[str],
        task_name: Optional[str] = None,
        top_k: int = 10,
        _encode_kwargs: Optional[Dict[str, object]] = None,
    ) -> Dict[str, Dict[str, float]]:
        """Part 8: Unified MTEB Search (replaces Python search logic)
        Handles adaptive alpha, backend routing, and batching."""
    def evaluate_retrieval(
        self,
        _qids: Sequence[str],
        query_texts: Sequence[str],
        expected_ids: Sequence[Sequence[str]],
        top_k: int,
    ) -> Tuple[int, int, int]:
        """Part 3: Evaluation for MTEB (replaces Python evaluate_needle_batch)
        Handles encoding and extended qrels check."""
    def evaluate_batch_hybrid(
        self,
        query_embeddings: Sequence[Sequence[float]],
        query_texts: Sequence[str],
        expected_doc_ids_list: Sequence[Sequence[str]],
        top_k: int,
    ) -> Optional[Tuple[int, int, int]]:
        """Part 7: Evaluate batch with extended qrels (needle/passkey tasks).
        Returns (correct_count, extended_count, total)."""
    def evaluate_batch_crystalline(
        self,
        query_embeddings: Sequence[Sequence[float]],
        query_texts: Sequence[str],
        expected_doc_ids_list: Sequence[Sequence[str]],
        top_k: int,
    ) -> Optional[Tuple[int, int, int]]:
        """Evaluate batch with extended qrels (crystalline quantized path)."""
