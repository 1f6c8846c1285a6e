"""The engine's dropout masks: drawn in C++ from a copy of torch's global
generator, they must be torch's bernoulli_ masks bit for bit and leave the
generator where torch's own draws leave it."""
import contextlib
import io
import subprocess
import sys

import numpy as np
import pytest
import torch

import _moravex_generator as generator_copy
import Moravex
import Moravexroll


def generator_state(seed, advance):
    """A state of torch's generator: seeded, then moved on by `advance`
    draws (0 leaves the fresh state, whose first draw twists)."""
    g = torch.Generator()
    g.manual_seed(seed)
    if advance:
        torch.empty(advance, dtype=torch.float64).uniform_(generator=g)
    return g.get_state()


def torch_masks(state, sizes, p):
    g = torch.Generator()
    g.set_state(state)
    masks = [torch.empty(size).bernoulli_(p, generator=g).numpy().reshape(-1) for size in sizes]
    return masks, g.get_state()


# mask shapes of a batch: after the pool (B, C, T), before the head (B, D*H);
# runs of 311 and 313 elements end on either side of a twist of the 624 words
SIZES = {
    "default-batch": [(32, 16, 6), (32, 32)],
    "bidirectional-tail": [(6, 16, 6), (6, 64)],
    "twist-edges": [(311,), (1,), (313,), (2,), (700,)],
    # an epoch's masks in one draw, read across many twists in runs of 32
    # states (9,984 elements): runs ending on either side of a state, an odd tail
    "epoch-runs": [(9983,), (9985,), (30001,), (3,), (19968,)],
}
# keep probabilities 1 - dropoutProb; nn.Dropout never draws for dropoutProb 0
# (keep 1), the kernel still does when asked
KEEP = [0.9, 0.5, 0.75, 1.0 - 1e-12, 1.0 - 2.0**-53, 2.0**-53, 1.0, 0.0]


@pytest.mark.parametrize("sizes", SIZES.values(), ids=SIZES.keys())
@pytest.mark.parametrize("p", KEEP)
@pytest.mark.parametrize("seed, advance", [(0, 0), (42, 0), (7, 1), (123, 623), (2**40 + 5, 5000)])
def test_masks_equal_torch_bernoulli(sizes, p, seed, advance):
    state = generator_state(seed, advance)
    want, want_state = torch_masks(state, sizes, p)
    got, got_state = generator_copy.bernoulli_masks(state.numpy(), [int(np.prod(size)) for size in sizes], p)
    for mine, theirs in zip(got, want):
        assert mine.dtype == np.float32
        np.testing.assert_array_equal(mine, theirs)
    np.testing.assert_array_equal(got_state, want_state.numpy())


def patched_state(seed, left, next_index):
    """A state of torch's generator with its counters set by hand: fewer
    draws left before the twist than words after `next`, as a user's
    set_state may leave it."""
    state = generator_state(seed, 1000).numpy().copy()
    state[8:12] = np.frombuffer(np.int32(left).tobytes(), np.uint8)
    state[16:24] = np.frombuffer(np.uint64(next_index).tobytes(), np.uint8)
    return torch.from_numpy(state)


@pytest.mark.parametrize("left, next_index", [(1, 0), (2, 100), (3, 300), (7, 300), (2, 622), (600, 3)])
@pytest.mark.parametrize("sizes", [[(5,), (2000,)], [(1,), (1,), (4000,)]], ids=["short-long", "singles-long"])
def test_masks_equal_torch_bernoulli_from_a_set_state(left, next_index, sizes):
    state = patched_state(11, left, next_index)
    want, want_state = torch_masks(state, sizes, 0.75)
    got, got_state = generator_copy.bernoulli_masks(state.numpy(), [int(np.prod(size)) for size in sizes], 0.75)
    for mine, theirs in zip(got, want):
        np.testing.assert_array_equal(mine, theirs)
    np.testing.assert_array_equal(got_state, want_state.numpy())


def tempered(y):
    y = y ^ (y >> 11)
    y = y ^ ((y << 7) & 0x9D2C5680)
    y = y ^ ((y << 15) & 0xEFC60000)
    return y ^ (y >> 18)


def untempered(y):
    """The state word whose output is y (mt19937's tempering undone)."""
    y = y ^ (y >> 18)
    y = y ^ ((y << 15) & 0xEFC60000)
    x = y
    for _ in range(5):
        x = y ^ ((x << 7) & 0x9D2C5680)
    y = x
    for _ in range(3):
        x = y ^ (x >> 11)
    return x


def test_draws_whose_high_bits_tie_with_the_threshold_are_decided_by_their_low_word():
    # The 21 bits of a draw above its low word decide alone, except where they
    # equal the threshold's (once in two million draws of a random state): a
    # state whose first 624 words are made so that most draws tie there, and
    # a keep probability whose threshold's low word is 2^31, so that the low
    # word decides those draws half the time.
    rng = np.random.default_rng(5)
    high = 0x0ABCDE
    outputs = rng.integers(0, 2**32, size=624, dtype=np.uint64)
    firsts = (outputs[1::2] & ~np.uint64(0x1FFFFF)) | np.uint64(high)  # the draws start at word 1
    firsts[::3] += np.uint64(1)  # above the threshold on the high bits: never
    firsts[1::5] -= np.uint64(1)  # below it: always
    outputs[1::2] = firsts
    words = np.array([untempered(int(y)) for y in outputs], dtype=np.uint64)
    assert [tempered(int(w)) for w in words] == [int(y) for y in outputs]
    state = patched_state(3, 624, 1).numpy().copy()  # 623 words to read before the twist
    state[24:24 + 8 * 624] = np.frombuffer(words.tobytes(), np.uint8)
    state = torch.from_numpy(state)
    keep = (high * 2.0**32 + 2.0**31) / 2.0**53
    sizes = [(312,), (700,)]
    want, want_state = torch_masks(state, sizes, keep)
    got, got_state = generator_copy.bernoulli_masks(state.numpy(), [int(np.prod(size)) for size in sizes], keep)
    ties = np.ones(311, bool)  # the pairs before the twist
    ties[::3] = ties[1::5] = False
    assert 0 < want[0][:311][ties].sum() < ties.sum()  # the low words decided both ways
    for mine, theirs in zip(got, want):
        np.testing.assert_array_equal(mine, theirs)
    np.testing.assert_array_equal(got_state, want_state.numpy())


def test_a_state_of_another_layout_is_refused():
    state = torch.get_rng_state().numpy()
    with pytest.raises(ValueError):
        generator_copy.bernoulli_masks(state[:-8], [4], 0.5)
    bad = state.copy()
    bad[8:12] = np.frombuffer(np.int32(0).tobytes(), dtype=np.uint8)  # left 0: torch never has it
    with pytest.raises(ValueError):
        generator_copy.bernoulli_masks(bad, [4], 0.5)


def series(n=220):
    t = np.arange(n)
    return 12 + 3 * np.sin(t * 0.4) + np.random.default_rng(5).normal(0, 0.2, n)


def quiet_call(function, options):
    with contextlib.redirect_stdout(io.StringIO()):
        result = function(series(), options)
    return result, torch.get_rng_state()


# The developers' switch "_torchMasks" has torch draw every mask (the path
# taken where the C++ generator differs from torch's): the same run, bit for bit.
@pytest.mark.parametrize(
    "function, options",
    [
        (Moravex.Moravex, {"epochs": 3}),
        (Moravex.Moravex, {"epochs": 3, "networkType": "BiGRU", "batchSize": 20, "dropoutProb": 0.35}),
        (Moravexroll.Moravexroll, {"epochs": 3, "dropoutProb": 0.6}),
    ],
    ids=["Moravex-LSTM", "Moravex-BiGRU", "Moravexroll"],
)
def test_torch_drawn_masks_give_the_same_run(function, options):
    options = dict(options, figflag=False)
    mine, mine_state = quiet_call(function, options)
    theirs, theirs_state = quiet_call(function, dict(options, _torchMasks=True))
    assert mine[4]["train_losses"] == theirs[4]["train_losses"]
    assert mine[4]["val_losses"] == theirs[4]["val_losses"]
    np.testing.assert_array_equal(mine[0], theirs[0])
    assert torch.equal(mine_state, theirs_state)


def test_the_first_use_check_leaves_the_generator_alone():
    # In a fresh interpreter the first training runs the check against torch;
    # a second, identical call does not. Both must end in the same state.
    code = """
import contextlib, io, numpy as np, torch, Moravex
x = 12 + 3 * np.sin(np.arange(150) * 0.4)
states = []
for _ in range(2):
    with contextlib.redirect_stdout(io.StringIO()):
        Moravex.Moravex(x, {"epochs": 1, "figflag": False})
    states.append(torch.get_rng_state())
print(torch.equal(*states))
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "True"
