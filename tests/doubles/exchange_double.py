#!/usr/bin/python3
"""Test double of an Exchange server's Web Services endpoint: HTTPS on
127.0.0.1, POST /EWS/Exchange.asmx, answering FindItem (calendar items of a
range) and GetItem (item bodies) in SOAP 1.1 as Exchange 2013 writes it.

Started like service_double.py (--cert, --key, --script, --record, optional
--client-ca). With --client-ca every connection must present a client
certificate issued under that authority, and the certificate request lists
the authority's name as the acceptable issuer. Prints "PORT <n>" once it
listens and stops when its standard input closes or on SIGTERM.

Script file (re-read whenever it changes): one mailbox per host name, so that
one double serves several endpoints told apart by the name in the URL:
    {"mailboxes": {"<host>": {
        "items": [{"id", "subject", "start", "end", "all_day", "cancelled",
                   "location", "body"}, ...],   # a member left out is not written
        "negotiate": true,                       # Kerberos required (below)
        "find": [<reply>, ...],                  # FindItem replies in turn, the last repeats
        "get": [<reply>, ...]}}}                 # GetItem replies likewise

A mailbox with "negotiate" answers every request without a Kerberos token
that its keytab accepts as Exchange does: 401 with "WWW-Authenticate:
Negotiate" (SPNEGO over HTTP, RFC 4559). The keytab is the one GSS-API finds
through KRB5_KTNAME; a request whose token it accepts is answered as
scripted, with the server's reply token in "WWW-Authenticate".
A reply: {"answer": true}   the mailbox's items (FindItem) or the bodies asked for (GetItem)
         {"status": 401}    that status, with "WWW-Authenticate: Negotiate" for 401
         {"drop": true}     the connection is closed without an answer
         {"fault": "text"}  a response message of class Error with that text
         {"xml": "..."}     that body as it stands
The default reply is {"answer": true}. A host without a mailbox gets 404.

Record line (appended per request): {"path", "host", "action" ("FindItem", "GetItem"
or null), "ids" (the GetItem ids as the server reads them), "view" (the
CalendarView's attributes), "headers", "body", "client_cert", "user" (the
Kerberos principal whose token was accepted, or null)}.
"""

import asyncio
import base64
import binascii
import ctypes
import os
import sys
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape, quoteattr

from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_double import ServiceDouble, _cn, main, server_context  # noqa: E402

SOAP = "http://schemas.xmlsoap.org/soap/envelope/"
TYPES = "http://schemas.microsoft.com/exchange/services/2006/types"
MESSAGES = "http://schemas.microsoft.com/exchange/services/2006/messages"

HEAD = ('<?xml version="1.0" encoding="utf-8"?>'
        '<s:Envelope xmlns:s="%s"><s:Header>'
        '<h:ServerVersionInfo MajorVersion="15" MinorVersion="1" MajorBuildNumber="2507" MinorBuildNumber="6"'
        ' Version="V2017_07_11" xmlns:h="%s" xmlns="%s"/></s:Header>'
        '<s:Body>' % (SOAP, TYPES, TYPES))
TAIL = '</s:Body></s:Envelope>'


def set_client_ca_list(context, ca_file):
    """Makes the server's certificate request name the authority of ca_file.
    Python's ssl module requires client certificates but never lists the
    acceptable issuers, so the list is set on its OpenSSL context directly."""
    libssl = ctypes.CDLL("libssl.so.3")
    libssl.SSL_load_client_CA_file.restype = ctypes.c_void_p
    libssl.SSL_load_client_CA_file.argtypes = [ctypes.c_char_p]
    libssl.SSL_CTX_set_client_CA_list.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    libssl.SSL_CTX_get_verify_mode.argtypes = [ctypes.c_void_p]
    # The OpenSSL context is the first member after the object's header.
    raw = ctypes.c_void_p.from_address(id(context) + object.__basicsize__).value
    # SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, as CERT_REQUIRED sets
    # it: proof that the pointer is the context.
    if not raw or libssl.SSL_CTX_get_verify_mode(raw) != 3:
        raise RuntimeError("the OpenSSL context of the ssl module was not found")
    names = libssl.SSL_load_client_CA_file(os.fsencode(ca_file))
    if not names:
        raise RuntimeError("no authority in " + ca_file)
    libssl.SSL_CTX_set_client_CA_list(raw, names)


def text_element(name, value):
    return "<t:%s>%s</t:%s>" % (name, escape(value), name)


def calendar_item(item):
    parts = []
    if "id" in item:
        parts.append("<t:ItemId Id=%s ChangeKey=\"DwAAABYAAAA\"/>" % quoteattr(item["id"]))
    if "subject" in item:
        parts.append(text_element("Subject", item["subject"]))
    for key, name in (("start", "Start"), ("end", "End")):
        if key in item:
            parts.append(text_element(name, item[key]))
    parts.append(text_element("IsAllDayEvent", "true" if item.get("all_day") else "false"))
    parts.append(text_element("IsCancelled", "true" if item.get("cancelled") else "false"))
    if "location" in item:
        parts.append(text_element("Location", item["location"]))
    return "<t:CalendarItem>%s</t:CalendarItem>" % "".join(parts)


def find_item_answer(items):
    return (HEAD + '<m:FindItemResponse xmlns:m="%s" xmlns:t="%s"><m:ResponseMessages>'
            '<m:FindItemResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode>'
            '<m:RootFolder TotalItemsInView="%d" IncludesLastItemInRange="true"><t:Items>%s</t:Items></m:RootFolder>'
            '</m:FindItemResponseMessage></m:ResponseMessages></m:FindItemResponse>' % (
                MESSAGES, TYPES, len(items), "".join(calendar_item(i) for i in items)) + TAIL)


def get_item_answer(items, ids):
    by_id = {item.get("id"): item for item in items}
    messages = []
    for item_id in ids:
        item = by_id.get(item_id)
        if item is None:
            messages.append('<m:GetItemResponseMessage ResponseClass="Error"><m:MessageText>The specified object'
                            ' was not found in the store.</m:MessageText><m:ResponseCode>ErrorItemNotFound'
                            '</m:ResponseCode><m:DescriptiveLinkKey>0</m:DescriptiveLinkKey><m:Items/>'
                            '</m:GetItemResponseMessage>')
            continue
        messages.append('<m:GetItemResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode>'
                        '<m:Items><t:CalendarItem><t:ItemId Id=%s ChangeKey="DwAAABYAAAA"/>'
                        '<t:Body BodyType="Text" IsTruncated="false">%s</t:Body></t:CalendarItem></m:Items>'
                        '</m:GetItemResponseMessage>' % (quoteattr(item_id), escape(item.get("body", ""))))
    return (HEAD + '<m:GetItemResponse xmlns:m="%s" xmlns:t="%s"><m:ResponseMessages>%s</m:ResponseMessages>'
            '</m:GetItemResponse>' % (MESSAGES, TYPES, "".join(messages)) + TAIL)


def fault_answer(action, text):
    return (HEAD + '<m:%sResponse xmlns:m="%s" xmlns:t="%s"><m:ResponseMessages>'
            '<m:%sResponseMessage ResponseClass="Error"><m:MessageText>%s</m:MessageText>'
            '<m:ResponseCode>ErrorAccessDenied</m:ResponseCode><m:DescriptiveLinkKey>0</m:DescriptiveLinkKey>'
            '</m:%sResponseMessage></m:ResponseMessages></m:%sResponse>' % (
                action, MESSAGES, TYPES, action, escape(text), action, action) + TAIL)


def accept_negotiate(request):
    """The Kerberos principal of the request's Negotiate token and the token
    that answers it, or None when the request carries no token that the
    keytab accepts in one step."""
    # Imported here: only mailboxes that require Kerberos need GSS-API (the
    # demo's doubles, built on this one, do without).
    import gssapi

    scheme, _, token = request.headers.get("Authorization", "").partition(" ")
    if scheme.lower() != "negotiate" or not token:
        return None
    try:
        context = gssapi.SecurityContext(usage="accept", creds=gssapi.Credentials(usage="accept"))
        reply = context.step(base64.b64decode(token.strip(), validate=True))
    except (gssapi.exceptions.GSSError, binascii.Error, ValueError):
        return None
    if not context.complete:
        return None
    return str(context.initiator_name), reply


def read_request(body):
    """The request's action, the GetItem ids and the CalendarView's attributes."""
    try:
        root = ET.fromstring(body)
    except ET.ParseError:
        return None, [], {}
    soap_body = root.find("{%s}Body" % SOAP)
    operation = soap_body[0] if soap_body is not None and len(soap_body) else None
    if operation is None:
        return None, [], {}
    action = operation.tag.split("}")[-1]
    ids = [e.get("Id") for e in operation.iter("{%s}ItemId" % TYPES)]
    view = operation.find("{%s}CalendarView" % MESSAGES)
    return action, ids, dict(view.attrib) if view is not None else {}


class ExchangeDouble(ServiceDouble):
    def __init__(self, script_path, record_path):
        super().__init__(script_path, record_path)
        self._turns = {}  # (host, kind) -> replies taken, for the script read last
        self._turns_of = None
        self.extra_routes.append(("POST", "/EWS/Exchange.asmx", self.ews))

    def reply(self, host, mailbox, kind):
        """The next scripted reply of the host's mailbox for the kind of request."""
        replies = mailbox.get(kind) or [{"answer": True}]
        key = (host, kind)
        taken = self._turns.get(key, 0)
        self._turns[key] = taken + 1
        return replies[min(taken, len(replies) - 1)]

    async def ews(self, request):
        body = (await request.read()).decode("utf-8", "replace")
        host = request.host.rsplit(":", 1)[0] if request.host else ""
        action, ids, view = read_request(body)
        script = self.script()
        if script is not self._turns_of:
            self._turns, self._turns_of = {}, script
        mailbox = script.get("mailboxes", {}).get(host)
        accepted = accept_negotiate(request) if mailbox is not None and mailbox.get("negotiate") else None
        peer = request.transport.get_extra_info("peercert") if request.transport else None
        self.record({
            "path": request.path, "host": host, "action": action, "ids": ids, "view": view,
            "headers": [[k, v] for k, v in request.headers.items()], "body": body,
            "client_cert": ({"subject": _cn(peer.get("subject")), "issuer": _cn(peer.get("issuer"))}
                            if peer else None),
            "user": accepted[0] if accepted else None,
        })
        if mailbox is None or action not in ("FindItem", "GetItem"):
            return web.Response(status=404, text="no mailbox")
        if mailbox.get("negotiate") and accepted is None:
            return web.Response(status=401, headers={"WWW-Authenticate": "Negotiate"})
        response = await self.answer(request, host, mailbox, action, ids)
        if accepted and accepted[1]:
            response.headers["WWW-Authenticate"] = "Negotiate " + base64.b64encode(accepted[1]).decode("ascii")
        return response

    async def answer(self, request, host, mailbox, action, ids):
        """The scripted reply to an EWS request of the host's mailbox."""
        answer = self.reply(host, mailbox, "find" if action == "FindItem" else "get")
        if answer.get("drop"):
            request.transport.abort()
            raise asyncio.CancelledError()
        if "status" in answer:
            headers = {"WWW-Authenticate": "Negotiate"} if answer["status"] == 401 else {}
            return web.Response(status=answer["status"], headers=headers)
        if "fault" in answer:
            text = fault_answer(action, answer["fault"])
        elif "xml" in answer:
            text = answer["xml"]
        elif action == "FindItem":
            text = find_item_answer(mailbox.get("items", []))
        else:
            text = get_item_answer(mailbox.get("items", []), ids)
        return web.Response(status=200, body=text.encode("utf-8"), content_type="text/xml", charset="utf-8")


def tls_context(cert, key, client_ca=None):
    context = server_context(cert, key, client_ca)
    if client_ca:
        set_client_ca_list(context, client_ca)
    return context


if __name__ == "__main__":
    asyncio.run(main(ExchangeDouble, tls_context))
