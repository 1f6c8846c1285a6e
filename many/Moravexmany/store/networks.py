"""A trained network as plain data: the arguments that build it (kept in the
series' JSON record) and its weights (torch.save of the state dict, read back
with torch's weights-only loader), so that reading a store never runs code
out of it, as unpickling a whole module would."""
import io
from typing import Dict, List, Tuple

from ..records import BadRecord


def network_record(net) -> Tuple[Dict, bytes]:
    """The network's constructor arguments and training flag, and its weights on the CPU."""
    import torch

    buffer = io.BytesIO()
    torch.save(_weights(net), buffer)
    return _arguments(net), buffer.getvalue()


def networks_record(nets: List) -> Tuple[List[Dict], bytes]:
    """An ensemble's networks (Moravexauto's members) as network_record
    keeps one: their arguments in order, and their weights as one list."""
    import torch

    buffer = io.BytesIO()
    torch.save([_weights(net) for net in nets], buffer)
    return [_arguments(net) for net in nets], buffer.getvalue()


def _weights(net) -> Dict:
    return {name: value.detach().cpu() for name, value in net.state_dict().items()}


def _arguments(net) -> Dict:
    pool_size = int(net.pool.kernel_size) if net.use_pool else 1
    network_type = ("Bi" if net.rnn.bidirectional else "") + type(net.rnn).__name__  # RNN, LSTM or GRU
    arguments = [int(net.conv.out_channels), int(net.conv.kernel_size[0]), pool_size, int(net.rnn.hidden_size),
                 network_type, float(net.drop1.p)]
    return {"arguments": arguments, "training": bool(net.training)}


def network_from_record(network: Dict, weights: bytes):
    """The network again, on the CPU; weights that are anything but tensors,
    or tensors of other names or shapes than the network's, are refused."""
    import torch

    state = torch.load(io.BytesIO(weights), map_location="cpu", weights_only=True)
    return _built(network, state)


def networks_from_record(networks: List[Dict], weights: bytes) -> List:
    """An ensemble's networks again, as network_from_record builds one."""
    import torch

    states = torch.load(io.BytesIO(weights), map_location="cpu", weights_only=True)
    if not isinstance(states, list) or len(states) != len(networks):
        raise BadRecord(f"网络权重应为 {len(networks)} 个网络的列表，实为 {type(states).__name__}")
    return [_built(network, state) for network, state in zip(networks, states)]


def _built(network: Dict, state):
    import torch
    from Moravex import _CNNRNNForecast

    with torch.random.fork_rng(devices=[]):  # the throwaway initial weights leave the caller's generator alone
        net = _CNNRNNForecast(*network["arguments"])
    want = {name: tuple(value.shape) for name, value in net.state_dict().items()}
    got = {name: tuple(value.shape) for name, value in state.items()} if isinstance(state, dict) else None
    if got != want:
        raise BadRecord(f"网络权重的形状 {got} 与网络参数所给的 {want} 不符")
    net.load_state_dict(state)
    return net.train(network["training"])


def kept_networks(network, weights: bytes):
    """What keep="models" gives for a series: its network, or Moravexauto's list of them."""
    if isinstance(network, list):
        return networks_from_record(network, weights)
    return network_from_record(network, weights)
