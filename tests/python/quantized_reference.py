"""A plain Python model of the quantized corpus and its three search routes, written from the
rules (batch bookkeeping, 16-view scale, quantizer, code distances, lexical share, semantic
cap, hybrid candidates, FullHybrid re-scoring and proximity), used as an oracle for
search_crystalline_quantized. 32-bit steps use NumPy float32 scalars; 64-bit steps Python floats.
The caller supplies the query terms (queries whose words are all in the IDF table)."""
import math
import sys

import numpy as np

f32 = np.float32
NO_DISTANCE = sys.float_info.max
_PUNCT = {chr(c) for c in [*range(33, 48), *range(58, 65), *range(91, 97), *range(123, 127)]}


def clean_word(word):
    w = word.lower()
    while w and w[-1] in _PUNCT:
        w = w[:-1]
    return w


def query_words(text):
    return [w for w in (clean_word(p) for p in text.split()) if len(w.encode()) > 2]


def _trim_non_alnum(w):
    keep = [i for i, ch in enumerate(w) if ch.isalpha() or ch.isnumeric()]
    return w[keep[0]:keep[-1] + 1] if keep else ""


def _popcount(a, b):
    return sum(bin(x ^ y).count("1") for x, y in zip(a, b))


class Corpus:
    def __init__(self, dim=384):
        self.doc_ids, self.codes, self.counts, self.offsets = [], bytearray(), [], []
        self.sets, self.wcounts, self.texts = [], [], []
        self.idf = {}
        self.mean = [0.0] * dim
        self.dim, self.code_bytes, self.stride = dim, (dim + 7) // 8, (dim + 7) // 8
        self.view16, self.scale = False, f32(0.2)
        self.candidate_limit = 100
        self.sw, self.lw = f32(0.6), f32(0.4)

    # ---- settings and batches ----
    def set_mean(self, mean):
        self.mean = [f32(x) for x in mean]
        self.dim = len(mean)
        self.code_bytes = (self.dim + 7) // 8
        self.stride = self.code_bytes * (16 if self.view16 else 1)

    def set_view16(self, on, scale=None):
        self.view16 = on
        if scale is not None:
            self.scale = f32(scale)
        self.stride = self.code_bytes * (16 if on else 1)

    def load_idf(self, words, scores):
        for w, s in zip(words, scores):
            self.idf[w.lower()] = f32(s)

    def quantize(self, row):
        row = [f32(x) for x in row]
        views = 16 if self.view16 else 1
        out = bytearray(views * self.code_bytes)
        n = min(self.dim, self.code_bytes * 8)
        for v in range(views):
            off = (f32(v) / f32(15.0) + f32(-0.5)) * self.scale
            for j in range(n):
                r = row[j] if j < len(row) else f32(0)
                m = self.mean[j] if j < len(self.mean) else f32(0)
                bit = (r > m) if not self.view16 else ((r - m) + off > f32(0))
                if bit:
                    out[v * self.code_bytes + j // 8] |= 1 << (j % 8)
        return bytes(out)

    def add_docs(self, ids, flat, counts, doc_words):
        self.doc_ids += list(ids)
        start = len(self.codes) // (self.stride or 1)
        for c in counts:
            self.counts.append(c)
            self.offsets.append(start)
            start += c
        for words in doc_words:
            text, wset, wcount = "", set(), {}
            for w in words:
                cw = clean_word(w)
                if text:
                    text += " "
                text += cw
                if len(cw.encode()) > 2:
                    wset.add(cw)
                    wcount[cw] = wcount.get(cw, 0) + 1
            self.sets.append(wset)
            self.wcounts.append(wcount)
            self.texts.append(text)
        if self.view16:
            diffs = sorted(abs(f32(flat[r * self.dim + j]) - (self.mean[j] if j < len(self.mean) else f32(0)))
                           for r in range(len(flat) // self.dim) for j in range(self.dim))
            self.scale = f32(0.2) if not diffs else min(max(f32(2) * diffs[len(diffs) // 2], f32(0.05)), f32(0.5))
        for s in range(0, len(flat), self.dim):
            self.codes += self.quantize(flat[s:s + self.dim])
        self.candidate_limit = len(self.doc_ids)

    # ---- distances ----
    def _view_sim(self, h, maxd):
        return max(1.0 - h / maxd, 0.0)

    def _view16_at(self, offset, q, maxd):
        total = 0.0
        cb = self.code_bytes
        for v in range(16):
            at = offset + v * cb
            if at + cb <= len(self.codes) and v * cb + cb <= len(q):
                total += self._view_sim(_popcount(self.codes[at:at + cb], q[v * cb:v * cb + cb]), maxd)
        return (1.0 - total / 16.0) * maxd

    def _passages(self, d):
        """(count, first passage number) of document d; past the end of the lists one passage
        numbered d. A document's codes are always found through its own offset."""
        count = self.counts[d] if d < len(self.counts) else 1
        first = self.offsets[d] if d < len(self.offsets) else d
        return count, first

    def code_distance(self, d, q):
        count, first = self._passages(d)
        o = first * self.stride
        if count and o + self.stride <= len(self.codes) and self.stride == len(q):
            return float(_popcount(self.codes[o:o + self.stride], q))
        return NO_DISTANCE

    def holo_distance(self, d, q, maxd):
        count, first = self._passages(d)
        return self._view16_at(first * self.stride, q, maxd) if count else NO_DISTANCE

    def maxsim(self, d, q, maxd):
        count, first = self._passages(d)
        if count == 0:
            return NO_DISTANCE
        best = None
        for i in range(count):
            o = (first + i) * self.stride
            if o + self.stride > len(self.codes):
                continue
            if self.view16:
                dist = self._view16_at(o, q, maxd)
            elif self.stride == len(q):
                dist = float(_popcount(self.codes[o:o + self.stride], q))
            else:
                continue
            best = dist if best is None else min(best, dist)
        return NO_DISTANCE if best is None else best

    # ---- routes ----
    def lexical(self, terms, top_k):
        w = {t: self.idf.get(t, f32(1.0)) for t in terms}
        total = f32(0)
        for t in terms:
            total += w[t]
        if not self.doc_ids:
            return []
        total = max(total, f32(1.0))
        hits = []
        for k in range(min(len(self.doc_ids), len(self.sets))):
            s = f32(0)
            for t in terms:
                if t in self.sets[k]:
                    s += w[t]
            if s > 0:
                hits.append((self.doc_ids[k], float(s / total)))
        hits.sort(key=lambda h: -h[1])
        return hits[:top_k]

    def semantic(self, q, top_k):
        maxd = 8.0 * self.code_bytes
        multi = any(c >= 2 for c in self.counts)
        dists = []
        for d in range(len(self.doc_ids)):
            if multi:
                dist = self.maxsim(d, q, maxd)
            elif self.view16:
                dist = self.holo_distance(d, q, maxd)
            else:
                dist = self.code_distance(d, q)
            dists.append((dist, d))
        dists.sort(key=lambda x: x[0])
        hits = [(self.doc_ids[d], float(f32(max(1.0 - dist / maxd, 0.0)))) for dist, d in dists[:5000]]
        hits.sort(key=lambda h: -h[1])
        return hits[:top_k]

    def hybrid_candidate(self, d, q, terms, maxd):
        no = (NO_DISTANCE, (1.0 - 0.4 * float(self.sw)) * maxd)
        if d >= len(self.sets) or not terms:
            return no
        total = matched = 0.0
        any_match = False
        for t in terms:
            w = float(self.idf.get(t, f32(1.0)))
            total += w
            if t in self.sets[d]:
                matched += w
                any_match = True
        if not any_match:
            return no
        lex = matched / total if total > 0 else 0.0
        if d < len(self.counts) and self.counts[d] >= 2:
            dist = self.maxsim(d, q, maxd)
        elif self.view16:
            dist = self.holo_distance(d, q, maxd)
        else:
            dist = self.code_distance(d, q)
        return dist, (1.0 - (lex * float(self.lw) + max(1.0 - dist / maxd, 0.0) * float(self.sw))) * maxd

    def full_hybrid(self, q, terms, query_text, top_k):
        maxd = 8.0 * self.code_bytes
        n = len(self.doc_ids)
        if n == 0:
            return []
        cands = []
        for d in range(n):
            dist, score = self.hybrid_candidate(d, q, terms, maxd)
            cands.append((score, d, dist))
        cands.sort(key=lambda c: (c[0], c[1]))
        lowered = query_text.lower()
        idf05 = {t: self.idf.get(t, f32(0.5)) for t in terms}
        rare = {t for t in terms if t in self.idf and self.idf[t] > f32(2.5)}
        qsum = f32(0)
        for t in terms:
            qsum += idf05[t]
        mean_q = qsum / f32(max(len(terms), 1))
        diffuse = len(terms) > 4 and mean_q < f32(2.2)
        bonus = f32(0.35) if diffuse else f32(0)
        avg = f32(sum(len(self.sets[d]) if d < len(self.sets) else 0 for _, d, _ in cands)) / f32(len(cands))
        avg = max(avg, f32(1.0))
        raw = query_text.split()
        hits = []
        for _, d, dist in cands:
            if d >= len(self.sets):
                continue
            text = self.texts[d] if d < len(self.texts) else ""
            wset = self.sets[d]
            if lowered in text:
                hits.append((d, f32(1.0)))
                continue
            matched = [t for t in terms if t in wset]
            if not matched:
                w, s = f32(1), f32(0)
            else:
                msum = f32(0)
                for t in matched:
                    msum += idf05[t]
                mmean = msum / f32(len(matched))
                w = min(min(f32(1), max(f32(0), f32(1) - mmean / max(mean_q, f32(0.001)))) + bonus, f32(1))
                common = rare_sum = f32(0)
                for t in matched:
                    cnt = self.wcounts[d].get(t, 1) if d < len(self.wcounts) else 1
                    v = np.log(f32(cnt) + f32(1)) * idf05[t]
                    if t in rare:
                        rare_sum += v
                    else:
                        common += v
                s = min((f32(0.3) * common + f32(0.7) * rare_sum) / f32(10), f32(1))
            norm = max(f32(0.35) * f32(len(wset)) / avg + f32(0.65), f32(0.5))
            p = self._phrase(raw, wset, text)
            e = f32(max(1.0 - dist / maxd, 0.0))
            score = (f32(1) - w) * ((s * s + f32(1)) * s / norm * p) + w * e
            if diffuse:
                for word in raw:
                    if len(word.encode()) <= 2 or not word[0].isupper():
                        continue
                    if word in text or word.lower() in wset:
                        score = score * f32(1.15)
                        break
            hits.append((d, score))
        hits.sort(key=lambda h: -h[1])
        hits = hits[:self.candidate_limit]
        terms_list = list(terms)
        hits = [(d, s * self._proximity(self.doc_ids[d], terms_list)) for d, s in hits]
        hits.sort(key=lambda h: -h[1])
        return [(self.doc_ids[d], float(s)) for d, s in hits[:top_k]]

    def _phrase(self, raw, wset, text):
        if len(raw) < 3:
            return f32(1)
        for size, factor in ((4, f32(1.25)), (3, f32(1.15))):
            for i in range(len(raw) - size + 1):
                run = raw[i:i + size]
                cleaned = [_trim_non_alnum(w).lower() for w in run]
                if not wset or not all(c in wset for c in cleaned):
                    continue
                total = f32(0)
                for c in cleaned:
                    total += self.idf.get(c, f32(0.5))
                if total / f32(size) < f32(2.2):
                    continue
                phrase = " ".join(run).lower().strip()
                if len(phrase.encode()) < 10:
                    continue
                if phrase in text.lower():
                    return factor
        return f32(1)

    def _proximity(self, doc_id, terms):
        j = self.doc_ids.index(doc_id)
        if j >= len(self.texts) or len(terms) < 2:
            return f32(1)
        place = {}
        for k, t in enumerate(terms):
            place[t.lower()] = k
        weights = [self.idf.get(t, f32(0.5)) for t in terms]
        positions = [[] for _ in terms]
        for no, piece in enumerate(self.texts[j].split()):
            p = _trim_non_alnum(piece).lower()
            if p in place:
                positions[place[p]].append(no)
        present = [k for k in range(len(terms)) if positions[k]]
        if len(present) < 2:
            return f32(1)
        w = f32(0)
        for k in present:
            w += weights[k]
        if w <= 0:  # no boost from terms whose IDF values sum to zero or less
            return f32(1)
        at = [0] * len(present)
        span = math.inf
        while True:
            cur = [positions[k][at[i]] for i, k in enumerate(present)]
            lo, hi = min(cur), max(cur)
            span = min(span, hi - lo + 1)
            i = cur.index(lo)
            at[i] += 1
            if at[i] >= len(positions[present[i]]):
                break
        return f32(1) + f32(0.25) * np.power(w, f32(1.5)) / (np.log(f32(max(span, 1))) + f32(1))
