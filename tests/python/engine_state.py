"""An engine's observable state, and a little of it in every store, for tests that a call which
fails or is stopped leaves the engine exactly as it was."""
DIM = 384
ROW = [((i * 37) % 101 - 50) / 50.0 for i in range(DIM)]


def batch(n, dim):
    """Document batch lists: n documents of one passage each, rows of dim floats."""
    words = [["Word" + str(i % 97), "shared", "tail" + str(i)] for i in range(n)]
    return [f"b{i}" for i in range(n)], ROW[:dim] * n, [1] * n, [0.1] * n, words


def fill_every_store(e, n=2, dim=DIM):
    """A few documents in the text index and on both quantized sides, and OBX entities, so that
    a call that wrongly starts afresh or half-adds shows in the snapshot."""
    ids, flat, counts, gammas, words = batch(n, dim)
    e.index("text-doc", "an earlier document about green apples", None)
    e.set_crystalline_corpus_mean([0.0] * dim)
    e.add_crystalline_docs(ids, flat, counts, gammas, words)
    e.create_hybrid_engine(dim, [0.0] * dim)  # obx_dropin only
    e.init_hybrid_hdc()
    e.add_hybrid_docs(ids, flat, counts, gammas, words)
    e.ensure_obx_ready()
    e.obx_register_entity("entity", ROW)


def snapshot(e):
    """Everything a call could change, as the engine reports it."""
    return (e.doc_count(), e.get_doc_ids(), e.stats(), e.is_crystalline_quantized(),
            e.get_crystalline_quantized_stats(), e.get_hybrid_stats(), e.obx_entity_count(),
            sorted(e.obx_export_packed()))
