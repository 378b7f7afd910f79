"""A plain Python/NumPy version of the hybrid engine's routed search, written from the rules
(document batches, query codes, the three routes, the FullHybrid re-scoring and the proximity
boost), for queries whose words are all known, so that their terms are the query words
themselves. float32 arithmetic where the rules ask for 32-bit values; scores are compared with a
tolerance."""
import math
import unicodedata

import numpy as np

F = np.float32
PUNCT = set(chr(c) for c in list(range(33, 48)) + list(range(58, 65)) + list(range(91, 97)) + list(range(123, 127)))


def clean(word):
    w = word.lower()
    while w and w[-1] in PUNCT:
        w = w[:-1]
    return w


def query_words(text):
    return [w for w in (clean(p) for p in text.split()) if len(w.encode()) > 2]


def is_alnum(ch):
    return ch.isalnum() or unicodedata.category(ch)[0] in "LN"


def trim_alnum(word):
    i, j = 0, len(word)
    while i < j and not is_alnum(word[i]):
        i += 1
    while j > i and not is_alnum(word[j - 1]):
        j -= 1
    return word[i:j]


class Reference:
    def __init__(self, dim, mean, view16=False, scale=0.2):
        self.dim, self.mean = dim, np.asarray(mean, dtype=F)
        self.code_bytes = (dim + 7) // 8
        self.view16, self.scale = view16, F(scale)
        self.ids, self.sets, self.counts, self.texts = [], [], [], []
        self.codes, self.offsets, self.npass = [], [], []  # passage codes in order; per document
        self.idf = {}

    def load_idf(self, words, scores):
        for w, s in zip(words, scores):
            self.idf[w.lower()] = F(s)

    def bits(self, diff, offset=F(0)):
        return np.packbits((diff + offset) > 0, bitorder="little")

    def passage_code(self, row):
        diff = np.asarray(row, dtype=F) - self.mean
        if not self.view16:
            return [self.bits(diff)]
        return [self.bits(diff, F((F(v) / F(15) - F(0.5)) * self.scale)) for v in range(16)]

    def add_docs(self, ids, flat, counts, doc_words):
        rows = np.asarray(flat, dtype=F).reshape(-1, self.dim)
        r = 0
        for doc_id, n, words in zip(ids, counts, doc_words):
            cleaned = [clean(w) for w in words]
            text = ""
            for w in cleaned:
                text = (text + " " + w) if text else w
            kept = [w for w in cleaned if len(w.encode()) >= 3]
            self.ids.append(doc_id)
            self.sets.append(set(kept))
            self.counts.append({w: kept.count(w) for w in kept})
            self.texts.append(text)
            self.offsets.append(len(self.codes))
            self.npass.append(n)
            self.codes.extend(self.passage_code(rows[r + p]) for p in range(n))
            r += n

    def query_code(self, q):
        diff = np.asarray(q, dtype=F)[: self.dim] - self.mean
        if self.view16:
            return self.passage_code(q)
        norm = max(F(math.sqrt(float(np.sum(diff.astype(np.float64) ** 2)))), F(1e-9))
        return [self.bits(diff / norm)]

    def maxd(self):
        return float(self.code_bytes * 8)

    def code_dist(self, views, qcode):
        def ham(a, b):
            return int(np.unpackbits(np.bitwise_xor(a, b)).sum())

        if self.view16:
            sim = sum(max(1 - ham(v, qv) / self.maxd(), 0) for v, qv in zip(views, qcode))
            return self.maxd() * (sim * -0.0625 + 1)
        return float(ham(views[0], qcode[0]))

    def distance(self, doc, qcode):
        """The closest of the document's own passages (found from its offset, whatever the
        passage counts of earlier documents); None for a document without passages."""
        first = self.offsets[doc]
        passages = range(first, first + self.npass[doc])
        return min((self.code_dist(self.codes[p], qcode) for p in passages), default=None)

    def similarity(self, doc, qcode):
        d = self.distance(doc, qcode)
        return 0.0 if d is None else max(1 - d / self.maxd(), 0.0)

    def lexical(self, terms):
        w = {t: float(self.idf.get(t, 1.0)) for t in terms}
        total = max(sum(w.values()), 1.0)
        out = []
        for i, s in enumerate(self.sets):
            got = sum(w[t] for t in terms if t in s)
            if got > 0:
                out.append((self.ids[i], got / total))
        return out

    def semantic(self, qemb):
        qcode = self.query_code(qemb)
        return [(self.ids[i], self.similarity(i, qcode)) for i in range(len(self.ids))]

    def full_hybrid(self, query, qemb, terms):
        qcode = self.query_code(qemb)
        lowered = query.lower()
        idf = {t: float(self.idf.get(t, 0.5)) for t in terms}
        rare = {t for t in terms if float(self.idf.get(t, 0.0)) > 2.5}
        q_mean = sum(idf.values()) / max(len(terms), 1)
        bonus = 0.35 if len(terms) > 4 and q_mean < 2.2 else 0.0
        avgdl = max(sum(len(s) for s in self.sets) / len(self.sets), 1.0)
        raw_words = query.split()
        out = []
        for i in range(len(self.ids)):
            text, words = self.texts[i], self.sets[i]
            if lowered in text:
                out.append((self.ids[i], 1.0 * self.proximity(text, terms)))
                continue
            matched = [t for t in terms if t in words]
            if not matched:
                share, surprise = 1.0, 0.0
            else:
                m = sum(idf[t] for t in matched) / len(matched)
                share = min(min(max(1 - m / max(q_mean, 0.001), 0.0), 1.0) + bonus, 1.0)
                common = sum(math.log(self.counts[i].get(t, 1) + 1) * idf[t] for t in matched if t not in rare)
                rares = sum(math.log(self.counts[i].get(t, 1) + 1) * idf[t] for t in matched if t in rare)
                surprise = (0.3 * common + 0.7 * rares) / 10
            s = min(surprise, 1.0)
            length = max(0.35 * len(words) / avgdl + 0.65, 0.5)
            phrase = 1.0
            if len(raw_words) >= 3:
                for size, factor in ((4, 1.25), (3, 1.15)):
                    for k in range(len(raw_words) - size + 1):
                        window = raw_words[k:k + size]
                        cleaned = [trim_alnum(w).lower() for w in window]
                        if not all(c in words for c in cleaned):
                            continue
                        if sum(float(self.idf.get(c, 0.5)) for c in cleaned) / size < 2.2:
                            continue
                        ph = " ".join(window).lower()
                        if len(ph.strip().encode()) < 10:
                            continue
                        if ph in text:
                            phrase = factor
                            break
                    if phrase != 1.0:
                        break
            sim = self.similarity(i, qcode) if matched else 0.0
            score = (1 - share) * ((s * s + 1) * s / length * phrase) + sim * share
            if bonus:
                for w in raw_words:
                    if len(w.encode()) <= 2 or not w[0].isupper():
                        continue
                    if w in text or w.lower() in words:
                        score *= 1.15
                        break
            out.append((self.ids[i], score * self.proximity(text, terms)))
        return out

    def proximity(self, text, terms):
        terms = list(terms)
        if len(terms) < 2:
            return 1.0
        positions = {t: [] for t in terms}
        for n, piece in enumerate(text.split()):
            p = trim_alnum(piece).lower()
            if p in positions:
                positions[p].append(n)
        present = [t for t in terms if positions[t]]
        if len(present) < 2:
            return 1.0
        weight = sum(float(self.idf.get(t, 0.5)) for t in present)
        if weight <= 0:  # no boost from terms whose IDF values sum to zero or less
            return 1.0
        # Shortest window holding one position of every present term, by brute force.
        span = min(max(c) - min(c) + 1 for c in _combinations([positions[t] for t in present]))
        return 1 + 0.25 * weight ** 1.5 / (math.log(max(span, 1)) + 1)


def _combinations(lists):
    if not lists:
        yield ()
        return
    for x in lists[0]:
        for rest in _combinations(lists[1:]):
            yield (x,) + rest
