# Start-up shim of the sandbox's Python. Archive entries that ask for deflate
# are written stored, so a workbook's bytes do not depend on the zlib inside
# the interpreter build; the host recompresses produced workbooks
# deterministically. Entries are dated 2000-01-01, the guest's fixed clock,
# never a file's modification time.
import zipfile

_open_to_write = zipfile.ZipFile._open_to_write


def _stored_open_to_write(self, zinfo, force_zip64=False):
    if zinfo.compress_type == zipfile.ZIP_DEFLATED:
        zinfo.compress_type = zipfile.ZIP_STORED
    return _open_to_write(self, zinfo, force_zip64=force_zip64)


zipfile.ZipFile._open_to_write = _stored_open_to_write

_check_compression = zipfile._check_compression


def _accept_deflate(compression):
    if compression == zipfile.ZIP_DEFLATED:
        return
    return _check_compression(compression)


zipfile._check_compression = _accept_deflate

_from_file = zipfile.ZipInfo.from_file.__func__


def _dated_from_file(cls, filename, arcname=None, *, strict_timestamps=True):
    info = _from_file(cls, filename, arcname, strict_timestamps=strict_timestamps)
    info.date_time = (2000, 1, 1, 0, 0, 0)
    return info


zipfile.ZipInfo.from_file = classmethod(_dated_from_file)
