"""The Python stack's view of gridwalk: load the shared library with ctypes,
bake a tile, add it to a mesh and free everything again.

Usage: python_client_test.py <path to libgridwalk.so>
"""
import ctypes
import struct
import sys
import unittest

LIB_PATH = None

F3 = ctypes.c_float * 3
U8P = ctypes.POINTER(ctypes.c_ubyte)

EXPORTS = ("open_mesh", "close_mesh", "add", "bake_layer", "drop", "poly_at", "column",
           "near_path", "route", "costs", "reachable", "grounded", "sweep_clear")


def load():
    lib = ctypes.CDLL(LIB_PATH)
    lib.open_mesh.restype = ctypes.c_void_p
    lib.open_mesh.argtypes = []
    lib.close_mesh.restype = None
    lib.close_mesh.argtypes = [ctypes.c_void_p]
    lib.drop.restype = None
    lib.drop.argtypes = [ctypes.c_void_p]
    lib.add.restype = ctypes.c_int
    lib.add.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    lib.bake_layer.restype = ctypes.c_int
    lib.bake_layer.argtypes = [
        ctypes.POINTER(ctypes.c_float), U8P, ctypes.c_int, ctypes.c_int, ctypes.c_int,
        ctypes.c_int, ctypes.POINTER(ctypes.c_float), ctypes.c_int,
        ctypes.POINTER(ctypes.c_float), U8P, ctypes.c_int, ctypes.c_float,
        ctypes.POINTER(U8P), ctypes.POINTER(U8P), ctypes.POINTER(ctypes.c_int)]
    FP = ctypes.POINTER(ctypes.c_float)
    IP = ctypes.POINTER(ctypes.c_int)
    lib.poly_at.restype = ctypes.c_int
    lib.poly_at.argtypes = [ctypes.c_void_p, FP, FP, ctypes.POINTER(ctypes.c_uint64)]
    lib.column.restype = ctypes.c_int
    lib.column.argtypes = [ctypes.c_void_p, FP, FP, FP, U8P, ctypes.c_int]
    lib.near_path.restype = ctypes.c_int
    lib.near_path.argtypes = [ctypes.c_void_p, FP, FP, FP]
    lib.route.restype = ctypes.c_int
    lib.route.argtypes = [ctypes.c_void_p, FP, FP, FP, U8P, ctypes.c_int, ctypes.c_float]
    lib.costs.restype = ctypes.c_int
    lib.costs.argtypes = [ctypes.c_void_p, FP, ctypes.c_float, FP, ctypes.c_int, FP]
    lib.reachable.restype = ctypes.c_int
    lib.reachable.argtypes = [ctypes.c_void_p, FP, IP, ctypes.c_int]
    lib.grounded.restype = ctypes.c_int
    lib.grounded.argtypes = [ctypes.c_void_p, FP, IP, ctypes.c_int]
    lib.sweep_clear.restype = ctypes.c_int
    lib.sweep_clear.argtypes = [FP, ctypes.c_int, FP, FP, ctypes.c_float, ctypes.c_float,
                                ctypes.c_float, ctypes.c_float]
    return lib


def floor_soup(x0, z0, x1, z1, y):
    # Wound so that each face's normal points up.
    tris = [(x0, y, z0), (x0, y, z1), (x1, y, z1), (x0, y, z0), (x1, y, z1), (x1, y, z0)]
    flat = [c for v in tris for c in v]
    return (ctypes.c_float * len(flat))(*flat), (ctypes.c_ubyte * 2)(5, 5), 2


class PythonClient(unittest.TestCase):
    def setUp(self):
        self.lib = load()

    def test_exports_exactly_the_c_interface(self):
        for name in EXPORTS:
            self.assertTrue(hasattr(self.lib, name), name)
        # The Detour run-time inside stays hidden.
        for name in ("_Z14dtAllocNavMeshv", "dtAllocSetCustom", "_Z16dtAllocSetCustomPFPvm11dtAllocHintEPFvS_E"):
            self.assertFalse(hasattr(self.lib, name), name)

    def test_bake_add_and_free(self):
        verts, areas, count = floor_soup(-4.0, -4.0, 36.0, 36.0, 0.0)
        tile = U8P()
        dump = U8P()
        dump_size = ctypes.c_int(0)
        size = self.lib.bake_layer(verts, areas, count, 0, 0, 0, None, 0, None, None, 0,
                                   ctypes.c_float(0.5), ctypes.byref(tile), ctypes.byref(dump),
                                   ctypes.byref(dump_size))
        self.assertGreater(size, 0)
        header = ctypes.string_at(dump, 60)
        self.assertEqual(header[:4], b"VRC1")
        width, height, spans, layer, tx, ty = struct.unpack_from("<6i", header, 4)
        self.assertEqual((width, height, layer, tx, ty), (138, 138, 0, 0, 0))
        self.assertEqual(dump_size.value, 152412 + 10 * spans)
        blob = ctypes.string_at(tile, size)
        self.assertEqual(blob[:4], b"VAND")

        mesh = self.lib.open_mesh()
        self.assertTrue(mesh)
        self.assertEqual(self.lib.add(mesh, tile, size, 0, 0), 1)
        self.lib.drop(tile)
        self.lib.drop(dump)
        # A copy of the bytes the caller kept is refused at the same place
        # and accepted at none other than its own.
        copy = ctypes.create_string_buffer(blob, size)
        self.assertEqual(self.lib.add(mesh, copy, size, 0, 0), 0)
        self.assertEqual(self.lib.add(mesh, copy, size, 1, 0), 0)
        self.ask_every_query(mesh)
        self.lib.close_mesh(mesh)
        self.lib.close_mesh(None)
        self.lib.drop(None)

    def ask_every_query(self, mesh):
        lib = self.lib
        here = F3(16.0, 0.0, 16.0)
        near = F3(17.0, 0.0, 16.5)
        ref = ctypes.c_uint64(0)
        self.assertEqual(lib.poly_at(mesh, here, F3(1.0, 1.0, 1.0), ctypes.byref(ref)), 1)
        self.assertNotEqual(ref.value, 0)

        points = (ctypes.c_float * 12)()
        areas = (ctypes.c_ubyte * 4)()
        n = lib.column(mesh, here, F3(0.5, 2.0, 0.5), points, areas, 4)
        self.assertGreaterEqual(n, 1)
        self.assertEqual(areas[0], 5)

        length = ctypes.c_float(-1.0)
        self.assertEqual(lib.near_path(mesh, here, near, ctypes.byref(length)), 1)
        self.assertAlmostEqual(length.value, (1.0 + 0.25) ** 0.5, places=3)

        waypoints = (ctypes.c_float * 48)()
        route_areas = (ctypes.c_ubyte * 16)()
        n = lib.route(mesh, here, near, waypoints, route_areas, 16, ctypes.c_float(1.0))
        self.assertEqual(n, 2)
        self.assertEqual(list(route_areas[:2]), [5, 5])
        self.assertEqual(lib.route(mesh, here, near, waypoints, route_areas, 16, ctypes.c_float(0.0)), -4)

        targets = (ctypes.c_float * 6)(16.0, 0.0, 16.0, 16.0, 30.0, 16.0)
        out = (ctypes.c_float * 2)()
        self.assertGreaterEqual(lib.costs(mesh, here, ctypes.c_float(5.0), targets, 2, out), 1)
        self.assertEqual(list(out), [0.0, -1.0])

        tiles = (ctypes.c_int * 8)()
        self.assertEqual(lib.reachable(mesh, here, tiles, 4), 1)
        self.assertEqual(list(tiles[:2]), [0, 0])
        # The floor runs into the unloaded neighbours: open, unless all are known.
        self.assertEqual(lib.grounded(mesh, here, None, 0), 1)
        known = (ctypes.c_int * 8)(1, 0, -1, 0, 0, 1, 0, -1)
        self.assertEqual(lib.grounded(mesh, here, known, 4), 0)

        wall = (ctypes.c_float * 9)(5.0, -10.0, 0.0, 5.0, 10.0, 0.0, 5.0, 0.0, 10.0)
        start, end = F3(0.0, 0.0, 1.0), F3(10.0, 0.0, 1.0)
        self.assertEqual(lib.sweep_clear(wall, 1, start, end, 0.0, 2.0, 0.5, 1.0), 0)
        self.assertEqual(lib.sweep_clear(wall, 0, start, end, 0.0, 2.0, 0.5, 1.0), 1)


if __name__ == "__main__":
    LIB_PATH = sys.argv.pop(1)
    unittest.main()
