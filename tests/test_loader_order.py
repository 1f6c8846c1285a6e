"""The loader's epoch order drawn in C++: its copy of torch's generator
must shuffle, seed and draw as torch's randperm, manual_seed and random_ do,
bit for bit, and leave the generator where torch leaves it."""
import numpy as np
import pytest
import torch

import _moravex_generator as generator_copy


def generator_state(seed, advance):
    """torch's generator seeded, then moved on by `advance` 32-bit outputs
    (0: the fresh state, whose first draw twists)."""
    g = torch.Generator()
    g.manual_seed(seed)
    if advance:
        torch.randperm(advance + 1, generator=g)  # n - 1 outputs
    return g.get_state()


def torch_after(state, draw):
    g = torch.Generator()
    g.set_state(state)
    drawn = draw(g)
    return drawn, g.get_state().numpy()


# states whose next draw twists, is mid-state, or the last word of a state
STATES = [(0, 0), (42, 0), (7, 1), (123, 623), (2**40 + 5, 5000)]


@pytest.mark.parametrize("seed, advance", STATES)
@pytest.mark.parametrize("n", [0, 1, 2, 3, 673, 6701, 2**21 - 1])  # up to the largest the copy shuffles
def test_permutations_equal_torch_randperm(seed, advance, n):
    state = generator_state(seed, advance)
    want, want_state = torch_after(state, lambda g: torch.randperm(n, generator=g).numpy())
    got, got_state = generator_copy.permutation(state.numpy(), n)
    assert got.dtype == np.int64
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(got_state, want_state)
    # a permutation drawn and thrown away: the same state after its outputs skipped
    np.testing.assert_array_equal(generator_copy.skipped(state.numpy(), max(n - 1, 0)), want_state)


@pytest.mark.parametrize("seed, advance", STATES)
def test_int64_draws_equal_torch_random(seed, advance):
    state = generator_state(seed, advance)
    for _ in range(3):  # across the state's end for advance 623
        want, want_state = torch_after(state, lambda g: torch.empty((), dtype=torch.int64).random_(generator=g).item())
        got, got_state = generator_copy.random_int64(state.numpy())
        assert got == want
        np.testing.assert_array_equal(got_state, want_state)
        state = torch.from_numpy(got_state)


@pytest.mark.parametrize("seed", [0, 1, 42, 2**32 + 5, 2**63 - 1, 2**64 - 1])
def test_seeding_equals_torch_manual_seed(seed):
    g = torch.Generator()
    g.manual_seed(seed)
    want = g.get_state().numpy()
    layout = torch.Generator().get_state().numpy()
    got = generator_copy.seeded(layout, seed)
    # the words and counters; the seed fields torch keeps beside them are not the engine's
    np.testing.assert_array_equal(got[8:5016], want[8:5016])
    # and it draws on from there as torch does
    _, after = torch_after(torch.from_numpy(want), lambda h: torch.randperm(700, generator=h))
    np.testing.assert_array_equal(generator_copy.permutation(got, 700)[1][8:5016], after[8:5016])
