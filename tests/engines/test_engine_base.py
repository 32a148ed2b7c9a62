"""What engines.base adds to the futures: the garbage collector sees what they hold."""
import gc
import weakref

from nyro_camera_sdk.engines.base import EventFuture


class Boom(Exception):
    pass


class Payload:
    pass


def _fail_in_a_frame_holding_the_future():
    f = EventFuture()
    f.set_error(Boom("x"))
    try:
        f.result()
    except Boom as e:
        # The traceback keeps this frame, and with it `f`, which holds `e`.
        return weakref.ref(e)


def _result_holding_its_future():
    f = EventFuture()
    p = Payload()
    p.future = f
    f.set_result(p)
    return weakref.ref(p)


def test_reference_cycles_through_a_future_are_collected():
    gc.collect()
    refs = [_fail_in_a_frame_holding_the_future(), _result_holding_its_future()]
    gc.collect()
    assert [r() for r in refs] == [None, None]
