# SPDX-License-Identifier: LGPL-2.1-or-later
'''Fake polkit authority for tests: a python-dbusmock template.

Like dbusmock's own polkitd template (whose properties it reuses), but it can also answer
"not authorised with a challenge" and error replies, delays an answer without blocking other
calls, and records every CheckAuthorization request with the caller and the D-Bus signatures
of the request and of every subject detail: the call log of dbusmock keeps neither.

Parameters (JSON): record_dir (required), answer (default "authorized").
Each request is written to <record_dir>/<NNNNNN>.req as NUL-terminated fields:
sender, body signature, subject kind, number of subject details, then per detail key,
signature and value text, action id, number of details, then key and value per detail,
flags, cancellation id. A value text is the string itself for s/o/g, else python's str().
'''

import os

import dbus
import dbus.service
from gi.repository import GLib

from dbusmock import MOCK_IFACE
from dbusmock.templates import polkitd

BUS_NAME = polkitd.BUS_NAME
MAIN_OBJ = polkitd.MAIN_OBJ
MAIN_IFACE = polkitd.MAIN_IFACE
SYSTEM_BUS = True

ANSWERS = ('authorized', 'not-authorized', 'challenge', 'error')

# Order matters: Boolean and Byte are ints too.
BASIC = [(dbus.Boolean, 'b'), (dbus.Byte, 'y'), (dbus.Int16, 'n'), (dbus.UInt16, 'q'),
         (dbus.Int32, 'i'), (dbus.UInt32, 'u'), (dbus.Int64, 'x'), (dbus.UInt64, 't'),
         (dbus.Double, 'd'), (dbus.ObjectPath, 'o'), (dbus.Signature, 'g'),
         (dbus.String, 's'), (dbus.types.UnixFd, 'h')]


def load(mock, parameters):
    polkitd.load(mock, parameters)
    mock.record_dir = parameters['record_dir']
    mock.answer = parameters.get('answer', 'authorized')
    mock.error = ('org.freedesktop.PolicyKit1.Error.Failed', 'fake authority error')
    mock.delay = 0.0
    mock.requests = 0


def signature_of(value, level=1):
    '''The D-Bus signature of a value that arrived inside a variant.'''
    if getattr(value, 'variant_level', 0) > level:
        return 'v'
    if isinstance(value, dbus.Dictionary):
        return 'a{' + value.signature + '}'
    if isinstance(value, dbus.Array):
        return 'a' + value.signature
    if isinstance(value, dbus.Struct):
        return '(' + ''.join(signature_of(v, 0) for v in value) + ')'
    for kind, code in BASIC:
        if isinstance(value, kind):
            return code
    return '?'


def record(mock, fields):
    mock.requests += 1
    path = os.path.join(mock.record_dir, '%06d.req' % mock.requests)
    data = b''.join(str(f).encode('utf-8', 'surrogateescape') + b'\0' for f in fields)
    with open(path + '.tmp', 'wb') as out:
        out.write(data)
    os.rename(path + '.tmp', path)


def subject_fields(subject):
    kind, details = subject
    fields = [kind, len(details)]
    for key, value in details.items():
        fields += [key, signature_of(value), value]
    return fields


@dbus.service.method(MAIN_IFACE, in_signature='(sa{sv})sa{ss}us', out_signature='(bba{ss})',
                     sender_keyword='sender', message_keyword='message',
                     async_callbacks=('ok_cb', 'err_cb'))
def CheckAuthorization(self, subject, action_id, details, flags, cancellation_id,
                       sender, message, ok_cb, err_cb):
    fields = [sender, message.get_signature()] + subject_fields(subject)
    fields += [action_id, len(details)]
    for key, value in details.items():
        fields += [key, value]
    fields += [flags, cancellation_id]
    record(self, fields)

    answer = self.answer

    def reply():
        if answer == 'error':
            err_cb(dbus.exceptions.DBusException(self.error[1], name=self.error[0]))
        else:
            ok_cb((answer == 'authorized', answer == 'challenge', dbus.Dictionary({}, signature='ss')))
        return False

    if self.delay > 0:
        GLib.timeout_add(int(self.delay * 1000), reply)
    else:
        reply()


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def SetAnswer(self, answer):
    '''authorized, not-authorized, challenge (not authorised, challenge true) or error'''
    if answer not in ANSWERS:
        raise dbus.exceptions.DBusException('unknown answer ' + answer,
                                            name='org.freedesktop.DBus.Error.InvalidArgs')
    self.answer = answer


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def SetError(self, name, text):
    '''The error reply given while the answer is "error".'''
    self.error = (name, text)


@dbus.service.method(MOCK_IFACE, in_signature='d', out_signature='')
def SetDelay(self, seconds):
    '''Answer every later request after this many seconds, without blocking other calls.'''
    self.delay = seconds
