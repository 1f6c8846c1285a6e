"""A trained network as plain data: the arguments that build it (kept in the
series' JSON record) and its weights (torch.save of the state dict, read back
with torch's weights-only loader), so that reading a store never runs code
out of it, as unpickling a whole module would."""
import io
from typing import Dict, Tuple

from .records import BadRecord


def network_record(net) -> Tuple[Dict, bytes]:
    """The network's constructor arguments and training flag, and its weights on the CPU."""
    import torch

    pool_size = int(net.pool.kernel_size) if net.use_pool else 1
    network_type = ("Bi" if net.rnn.bidirectional else "") + type(net.rnn).__name__  # RNN, LSTM or GRU
    arguments = [int(net.conv.out_channels), int(net.conv.kernel_size[0]), pool_size, int(net.rnn.hidden_size),
                 network_type, float(net.drop1.p)]
    buffer = io.BytesIO()
    torch.save({name: value.detach().cpu() for name, value in net.state_dict().items()}, buffer)
    return {"arguments": arguments, "training": bool(net.training)}, buffer.getvalue()


def network_from_record(network: Dict, weights: bytes):
    """The network again, on the CPU; weights that are anything but tensors,
    or tensors of other names or shapes than the network's, are refused."""
    import torch
    from Moravex import _CNNRNNForecast

    state = torch.load(io.BytesIO(weights), map_location="cpu", weights_only=True)
    with torch.random.fork_rng(devices=[]):  # the throwaway initial weights leave the caller's generator alone
        net = _CNNRNNForecast(*network["arguments"])
    want = {name: tuple(value.shape) for name, value in net.state_dict().items()}
    got = {name: tuple(value.shape) for name, value in state.items()} if isinstance(state, dict) else None
    if got != want:
        raise BadRecord(f"网络权重的形状 {got} 与网络参数所给的 {want} 不符")
    net.load_state_dict(state)
    return net.train(network["training"])
