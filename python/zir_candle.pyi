# Type stubs of the zir_candle extension module.
import numpy
from typing import Dict, List, Optional, Sequence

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
        """Encode texts to embeddings (float32, one 384-value row per text, one per super-chunk
        for a text estimated above 512 tokens)."""
    def count_tokens(self, text: str) -> int:
        """Estimate token count for a text."""
    def truncate_embeddings(self, embeddings: "numpy.ndarray", target_dim: int) -> "numpy.ndarray":
        """Truncate embeddings to target dimension with L2 normalization."""
